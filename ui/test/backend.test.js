// The backend seam: the window's backend and the browser preview offer the same named methods,
// every command the window sends is one the application dispatches, and nothing but the backend
// files reaches the bridge or names a command.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { createIpcBackend } from '../src/backend/ipc.js';
import { createPreviewBackend } from '../src/backend/preview.js';
import { scriptedBackend } from './dom.js';
import { memoryStorage } from './fixtures.js';

const here = path.dirname(fileURLToPath(import.meta.url));
const pageSources = path.resolve(here, '..', 'src');
const appSources = path.resolve(here, '..', '..', 'src');

function filesUnder(dir, pattern) {
  return readdirSync(dir, { recursive: true, withFileTypes: true })
    .filter((item) => item.isFile() && pattern.test(item.name))
    .map((item) => path.join(item.parentPath ?? item.path, item.name));
}

function recordingBridge() {
  const sent = [];
  return {
    sent,
    platform: 'linux',
    invoke: async (cmd, args) => { sent.push([cmd, args]); return null; },
    listen: () => () => {},
    writeText: async () => {},
  };
}

// What only the browser preview does; the window refuses it without sending a command.
const PREVIEW_ONLY = ['autopilotSimulate'];

const previewGlobal = () => ({ navigator: { platform: 'Linux', clipboard: { writeText: async () => {} } }, open: () => {} });
const shape = (backend) => Object.keys(backend).filter((key) => typeof backend[key] === 'function').sort();

test('the window, the preview and the test backend offer the same methods', () => {
  const ipc = createIpcBackend(recordingBridge());
  const preview = createPreviewBackend({ storage: memoryStorage(), global: previewGlobal() });
  assert.deepEqual(shape(preview), shape(ipc));
  assert.deepEqual(shape(scriptedBackend()).filter((name) => name in ipc), shape(ipc), 'the page tests script every method');
  assert.equal('call' in ipc, false, 'the raw call stays inside ipc.js');
  assert.deepEqual([ipc.kind, preview.kind], ['window', 'preview']);
});

test('every preview answer is a promise: a value, or an error with a text', async () => {
  const preview = createPreviewBackend({ storage: memoryStorage(), global: previewGlobal() });
  for (const name of shape(preview).filter((key) => key !== 'listen')) {
    const answer = preview[name]();
    assert.equal(typeof answer?.then, 'function', name);
    await answer.then(
      () => {},
      (error) => assert.ok(error instanceof Error && error.message.length > 0, name),
    );
  }
});

test('every command the window sends is one the application dispatches', async () => {
  const bridge = recordingBridge();
  const ipc = createIpcBackend(bridge);
  for (const name of shape(ipc).filter((key) => key !== 'listen' && key !== 'writeText' && !PREVIEW_ONLY.includes(key))) await ipc[name]();
  for (const name of PREVIEW_ONLY) {
    const before = bridge.sent.length;
    await assert.rejects(ipc[name](), /^Error: /, `${name} refuses in the window`);
    assert.equal(bridge.sent.length, before, `${name} sends nothing from the window`);
  }
  const sent = bridge.sent.map(([cmd]) => cmd);
  assert.equal(new Set(sent).size, sent.length, 'one command per method');
  const dispatched = filesUnder(appSources, /\.(cpp|hpp)$/).map((file) => readFileSync(file, 'utf8')).join('\n');
  for (const cmd of sent) assert.ok(dispatched.includes(`"${cmd}"`), `${cmd} is not a command of the application`);
  for (const [cmd, args] of bridge.sent) assert.equal(typeof args, 'object', `${cmd} sends one argument object`);
});

// The application's command names, as its dispatcher lists them.
function commandNames() {
  const table = readFileSync(path.join(appSources, 'app', 'dispatch.hpp'), 'utf8');
  return [...table.matchAll(/\{"([a-z]+(?:_[a-z]+)+)", CommandKind::/g)].map(([, name]) => name);
}

test('only the backend files reach the bridge or name a command', () => {
  const names = commandNames();
  assert.ok(names.includes('scan_ports') && names.includes('recovery_history'), 'the dispatcher lists its commands');
  // Record values in lower snake case (sources, kinds, strategies) are not commands.
  const command = new RegExp(`['"\`](?:${names.join('|')})['"\`]`);
  const rules = [
    ['touches the window bridge', /__KELVANE__/, ['host.js']],
    ['imports a backend directly', /from\s+['"][^'"]*backend\/(?:ipc|preview)\.js['"]/, ['backend/index.js']],
    ['picks the backend', /from\s+['"][^'"]*backend\/index\.js['"]/, ['main.js']],
    ['invokes the bridge', /\.invoke\(/, ['backend/ipc.js']],
    ['names a command', command, ['backend/ipc.js']],
  ];
  for (const file of filesUnder(pageSources, /\.js$/)) {
    const name = path.relative(pageSources, file).split(path.sep).join('/');
    const text = readFileSync(file, 'utf8');
    for (const [what, pattern, allowed] of rules) {
      if (!allowed.includes(name)) assert.doesNotMatch(text, pattern, `${name} ${what}`);
    }
  }
});

test('the window asks the bridge to hand back unchanged answers unparsed for the polled commands only', async () => {
  const reused = [];
  const bridge = { ...recordingBridge(), invoke: async (cmd, args, options) => { if (options?.reuseUnchanged === true) reused.push(cmd); return null; } };
  const ipc = createIpcBackend(bridge);
  for (const name of shape(ipc).filter((key) => !['listen', 'writeText', ...PREVIEW_ONLY].includes(key))) await ipc[name]();
  assert.deepEqual(reused.sort(), ['autopilot_snapshot', 'recovery_history', 'scan_ports', 'timeline_query']);
});
