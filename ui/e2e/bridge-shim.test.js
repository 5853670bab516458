// The bridge script as the loopback bridge serves it, run over a scripted fetch: how invoke turns
// answer texts into results, and when it hands back the last answer's object instead of parsing.
import { before, test } from 'node:test';
import assert from 'node:assert/strict';
import { startTestBridge, testBridgeAvailable } from './support/test-bridge.js';

const skip = !testBridgeAvailable() && 'the loopback test bridge is not built';
let script = null;

before(async () => {
  if (skip) return;
  const bridge = await startTestBridge();
  try {
    const response = await fetch(new URL('/__kelvane__/bridge.js', bridge.url), { headers: { 'X-Kelvane-Token': bridge.token } });
    script = await response.text();
  } finally {
    await bridge.close();
  }
});

/** The bridge over a fetch that answers each /ipc post with the next of `texts`. */
function shimOver(texts) {
  const queue = [...texts];
  const window = { fetch: async () => ({ text: async () => queue.shift() }) };
  new Function('window', script)(window);
  return window.__KELVANE__;
}

const ok = (value) => JSON.stringify({ ok: true, value });

test('with reuseUnchanged an answer of the same text is the last answer’s object; any other text is parsed', { skip }, async () => {
  const first = ok({ conflicts: [{ id: 'c1', owner: { pid: 1, command: ['vite'] } }] });
  const deep = ok({ conflicts: [{ id: 'c1', owner: { pid: 1, command: ['vite', '--port', '5174'] } }] });
  const bridge = shimOver([first, first, deep, deep, first, JSON.stringify({ ok: false, error: 'Autopilot unavailable' }), first]);
  const reuse = { reuseUnchanged: true };
  const a = await bridge.invoke('autopilot_snapshot', {}, reuse);
  assert.equal(await bridge.invoke('autopilot_snapshot', {}, reuse), a);
  const b = await bridge.invoke('autopilot_snapshot', {}, reuse);
  assert.notEqual(b, a);
  assert.deepEqual(b.conflicts[0].owner.command, ['vite', '--port', '5174'], 'a change deep inside is parsed');
  assert.equal(await bridge.invoke('autopilot_snapshot', {}, reuse), b);
  // Only the last answer is kept: the earlier text again is parsed anew.
  const again = await bridge.invoke('autopilot_snapshot', {}, reuse);
  assert.notEqual(again, a);
  assert.deepEqual(again, a);
  await assert.rejects(bridge.invoke('autopilot_snapshot', {}, reuse), (error) => error === 'Autopilot unavailable');
  assert.equal(await bridge.invoke('autopilot_snapshot', {}, reuse), again, 'a failure leaves the last success kept');
});

test('a poll goes with the generation of the answer the page holds, and "=" stands for that answer', { skip }, async () => {
  const posts = [];
  const queue = [];
  const window = { fetch: async (path, init) => { posts.push([path, init.body]); return { text: async () => queue.shift() }; } };
  new Function('window', script)(window);
  const bridge = window.__KELVANE__;
  const reuse = { reuseUnchanged: true };
  const message = JSON.stringify({ cmd: 'scan_ports', args: { recordHistory: true } });
  const first = ok([{ port: 5173 }]);
  queue.push(`4\n${first}`, '=', `9\n${ok([{ port: 3000 }])}`, '=');
  const a = await bridge.invoke('scan_ports', { recordHistory: true }, reuse);
  assert.deepEqual(a, [{ port: 5173 }]);
  assert.equal(await bridge.invoke('scan_ports', { recordHistory: true }, reuse), a, 'the mark reads as the answer held');
  const b = await bridge.invoke('scan_ports', { recordHistory: true }, reuse);
  assert.deepEqual(b, [{ port: 3000 }]);
  assert.equal(await bridge.invoke('scan_ports', { recordHistory: true }, reuse), b);
  assert.deepEqual(posts, [['/ipc-kept', `0\n${message}`], ['/ipc-kept', `4\n${message}`], ['/ipc-kept', `4\n${message}`], ['/ipc-kept', `9\n${message}`]]);
  // Without the option a call goes as the message alone, and other arguments are another message.
  queue.push(first, `1\n${first}`);
  await bridge.invoke('scan_ports', { recordHistory: true });
  await bridge.invoke('scan_ports', { recordHistory: false }, reuse);
  assert.deepEqual(posts.slice(4), [['/ipc', message], ['/ipc-kept', `0\n${JSON.stringify({ cmd: 'scan_ports', args: { recordHistory: false } })}`]]);
});

test('without the option every answer is parsed; failures and malformed texts reject with a string', { skip }, async () => {
  const text = ok([{ port: 5173 }]);
  const bridge = shimOver([text, text, JSON.stringify({ ok: false, error: 'No such command.' }), 'not json', '{"ok":1}']);
  const a = await bridge.invoke('scan_ports', {});
  const b = await bridge.invoke('scan_ports', {});
  assert.notEqual(b, a);
  assert.deepEqual(b, a);
  await assert.rejects(bridge.invoke('x', {}), (error) => error === 'No such command.');
  await assert.rejects(bridge.invoke('x', {}), (error) => typeof error === 'string' && error.length > 0);
  await assert.rejects(bridge.invoke('x', {}), (error) => error === 'Kelvane sent a malformed answer.');
});
