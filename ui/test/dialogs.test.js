import { test } from 'node:test';
import assert from 'node:assert/strict';
import { render } from 'preact';
import { useState } from 'preact/hooks';
import { act, click, html, key } from './dom.js';
import { Modal } from '../src/components/modal.js';
import { tabTarget } from '../src/logic/dialog-stack.js';

function Stack({ log }) {
  const [outer, setOuter] = useState(true);
  const [inner, setInner] = useState(true);
  return html`<button id="opener">opener</button>
    ${outer ? html`<${Modal} label="Outer" onClose=${() => { log.push('outer'); setOuter(false); }}>
      <button id="o1">one</button><button id="o2">two</button>
    <//>` : null}
    ${inner ? html`<${Modal} label="Inner" onClose=${() => { log.push('inner'); setInner(false); }}>
      <input id="i1" /><button id="i2">ok</button><button disabled>off</button>
    <//>` : null}`;
}

test('stacked dialogs: only the topmost takes Esc, Tab and its backdrop; focus moves in and back', async () => {
  document.body.innerHTML = '<div id="host"></div>';
  const host = document.getElementById('host');
  const log = [];
  await act(() => render(html`<${Stack} log=${log} />`, host));
  assert.equal(document.activeElement.id, 'i1', 'focus on the first field of the newest dialog');
  document.getElementById('i2').focus();
  await key(document.activeElement, { key: 'Tab' });
  assert.equal(document.activeElement.id, 'i1', 'Tab on the last enabled control wraps');
  await key(document.activeElement, { key: 'Tab', shiftKey: true });
  assert.equal(document.activeElement.id, 'i2');
  const outerBackdrop = host.querySelectorAll('.modal-backdrop')[0];
  await click(outerBackdrop);
  assert.deepEqual(log, [], 'the covered dialog ignores its backdrop');
  await key(document, { key: 'Escape' });
  assert.deepEqual(log, ['inner']);
  await click(host.querySelector('[aria-label="Outer"]'));
  assert.deepEqual(log, ['inner'], 'a press inside the dialog does not close it');
  await click(host.querySelector('.modal-backdrop'));
  assert.deepEqual(log, ['inner', 'outer']);
  await act(() => render(null, host));
});

test('tab targets', () => {
  const items = ['a', 'b', 'c'];
  assert.equal(tabTarget(items, 'c', false), 'a');
  assert.equal(tabTarget(items, 'a', true), 'c');
  assert.equal(tabTarget(items, 'b', false), null);
  assert.equal(tabTarget(items, 'outside', false), 'a');
  assert.equal(tabTarget([], 'a', false), null);
});
