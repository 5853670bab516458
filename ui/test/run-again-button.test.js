// The timeline rows' run-again button, rendered on its own.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { render } from 'preact';
import { useState } from 'preact/hooks';
import { act, byText, click, flush, html } from './dom.js';
import { AppContext } from '../src/state/app-state.js';
import { RunAgainButton } from '../src/components/recovery/run-again-button.js';
import { CommandConfirmation } from '../src/components/recovery/command-confirmation.js';
import { entry } from './fixtures.js';
import { launchContext } from './recovery-fixtures.js';

async function mount(props, recovery) {
  const root = document.createElement('div');
  document.body.append(root);
  const finished = [];
  function Host() {
    const [pending, setPending] = useState(null);
    const value = { commandConfirmation: pending, setCommandConfirmation: setPending };
    return html`<${AppContext.Provider} value=${value}>
      <${RunAgainButton} ...${props} recovery=${recovery} finished=${(message, error) => finished.push([message, error])} />
      ${pending ? html`<${CommandConfirmation} />` : null}
    <//>`;
  }
  await act(() => render(html`<${Host} />`, root));
  await flush();
  return { root, finished, unmount: async () => { await act(() => render(null, root)); root.remove(); } };
}

function client(contextAnswer, calls) {
  return {
    context: async (id) => { calls.push(['context', id]); return contextAnswer; },
    runAgain: async (id, confirmed) => { calls.push(['runAgain', id, confirmed]); return { message: 'started' }; },
    status: async () => null,
    inspect: async () => [],
  };
}

test('a command that is no longer recoverable, with an empty reason, fails with the page\'s own text', async () => {
  const calls = [];
  const view = await mount({ context: launchContext(), entries: [], requestAction: () => {} }, client(launchContext({ recoverable: false, reason: '' }), calls));
  await click(byText(view.root, 'button', 'Run Again'));
  assert.equal(view.root.querySelector('[role="alert"]').textContent, 'Error: The original command was not saved for this timeline item.');
  assert.deepEqual(view.finished, [['Error: The original command was not saved for this timeline item.', true]]);
  assert.deepEqual(calls, [['context', 'ctx-web']]);
  await view.unmount();
});

test('a command under review asks first, then runs confirmed; one run at a time', async () => {
  const calls = [];
  const odd = launchContext({ executable: 'node', args: ['server.js'], command: 'node server.js' });
  const view = await mount({ context: odd, entries: [], requestAction: () => {} }, client(odd, calls));
  await click(byText(view.root, 'button', 'Run Again'));
  assert.ok(view.root.querySelector('[aria-label="Confirm historical command"]'));
  assert.equal(byText(view.root, 'button', 'Run Again').disabled, true, 'disabled while a confirmation is pending');
  await click(byText(view.root, 'button', 'Run Command'));
  assert.deepEqual(calls, [['context', 'ctx-web'], ['context', 'ctx-web'], ['runAgain', 'ctx-web', true]]);
  assert.deepEqual(view.finished, [['started', false]]);
  assert.equal(view.root.querySelector('[role="status"]').textContent, 'started');
  await view.unmount();
});

test('a running command offers Restart instead; a protected or pid-less one leaves it disabled', async () => {
  const asked = [];
  const running = entry({ port: 3000, restartable: true, launch: { id: 'ctx-web', fingerprint: 'fp-web' } });
  let view = await mount({ context: launchContext(), entries: [running], requestAction: (e, action) => asked.push([e.port, action]) }, client(null, []));
  const restart = view.root.querySelector('[aria-label="Restart running command"]');
  assert.equal(restart.title, 'Restart on :3000');
  await click(restart);
  assert.deepEqual(asked, [[3000, 'restart']]);
  await view.unmount();
  view = await mount({ context: launchContext(), entries: [{ ...running, protected: true }], requestAction: () => {} }, client(null, []));
  assert.equal(view.root.querySelector('[aria-label="Restart running command"]').disabled, true);
  await view.unmount();
  view = await mount({ context: null, entries: [], requestAction: () => {} }, client(null, []));
  const none = view.root.querySelector('[aria-label="Run command again"]');
  assert.equal(none.disabled, true);
  assert.equal(none.title, 'The original command was not saved for this timeline item.');
  await view.unmount();
});
