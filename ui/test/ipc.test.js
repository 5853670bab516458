import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createIpcBackend } from '../src/backend/ipc.js';
import { isDesktopWindow } from '../src/host.js';

function bridge() {
  const calls = [];
  let handler = null;
  return {
    calls,
    emit: (message) => handler(message),
    platform: 'linux',
    invoke: async (cmd, args) => {
      calls.push([cmd, args]);
      if (cmd === 'control_process') throw 'Process 12 is no longer running.';
      return [];
    },
    listen: (event, callback) => { handler = callback; return () => { handler = null; }; },
    writeText: async (text) => calls.push(['write', text]),
  };
}

test('commands go out with one argument object; rejections keep the backend text', async () => {
  const b = bridge();
  const backend = createIpcBackend(b);
  await backend.scanPorts(false);
  await backend.openPort(5173, 'https');
  await backend.timelineQuery({ limit: 1 });
  await assert.rejects(backend.controlProcess(12, undefined, 'kill'), { message: 'Process 12 is no longer running.' });
  assert.deepEqual(b.calls, [
    ['scan_ports', { recordHistory: false }],
    ['open_port', { port: 5173, protocol: 'https' }],
    ['timeline_query', { query: { limit: 1 } }],
    ['control_process', { pid: 12, startedAt: null, action: 'kill' }],
  ]);
});

test('event listeners receive the payload', () => {
  const b = bridge();
  const seen = [];
  const unlisten = createIpcBackend(b).listen('projects-resolved', (payload) => seen.push(payload));
  b.emit({ event: 'projects-resolved', payload: [{ id: 'x' }] });
  assert.deepEqual(seen, [[{ id: 'x' }]]);
  unlisten();
});

test('the window is told apart by the bridge marker', () => {
  assert.equal(isDesktopWindow({}), false);
  assert.equal(isDesktopWindow({ __KELVANE__: { invoke() {} } }), true);
  assert.throws(() => createIpcBackend(null), /^Error: Error: The desktop bridge/);
});
