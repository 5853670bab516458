import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  affectedPorts, confirmButtonText, cpuText, entryCommandText, entryDirectory, memoryText, menuAnchor, menuPlacement,
  needsConfirmation, stopToast,
} from '../src/logic/actions.js';
import { moveSelection, paletteResults, stripFind } from '../src/logic/palette.js';
import { groupByProcess, recentlyStarted, watchedPorts } from '../src/logic/screens.js';
import { entry } from './fixtures.js';

test('which actions ask first', () => {
  const user = entry();
  const system = entry({ system: true });
  const cases = [
    [user, 'kill', false, false], [user, 'kill', true, true], [system, 'kill', false, true],
    [user, 'force', false, true], [user, 'restart', false, true], [user, 'relaunch', false, true],
  ];
  for (const [e, action, confirmKill, expected] of cases) assert.equal(needsConfirmation(e, action, confirmKill), expected, `${action} ${confirmKill}`);
});

test('action texts, toasts and affected ports', () => {
  const node = entry({ process: 'node', pid: 4242 });
  assert.equal(stopToast('kill', node, true), 'Termination signal sent to node (4242)');
  assert.equal(stopToast('force', node, true), 'Force kill signal sent to node (4242)');
  assert.equal(stopToast('kill', node, false), 'Preview: node stopped. No real process was affected.');
  assert.equal(confirmButtonText('kill'), 'Stop process');
  assert.equal(confirmButtonText('force'), 'Force kill process');
  assert.equal(confirmButtonText('relaunch'), 'Kill & Relaunch');
  const list = [node, entry({ port: 3001, pid: 4242, system: true }), entry({ port: 9, pid: 1 })];
  assert.equal(affectedPorts(list, node), ':5173, :3001');
  assert.equal(entryCommandText(entry({ command: ['vite', '--port', '5173'] })), 'vite --port 5173');
  assert.equal(entryCommandText(entry({ command: ['x'], launch: { command: 'npm run dev', workingDirectory: '/w' } })), 'npm run dev');
  assert.equal(entryDirectory(entry({ cwd: '/c', launch: { workingDirectory: '/w' } })), '/w');
  assert.equal(entryDirectory(entry({ cwd: null })), '');
  assert.equal(memoryText(52428800), '50.0 MB');
  assert.equal(cpuText(12.34), '12.3%');
});

test('context menu placement stays inside the window', () => {
  assert.deepEqual(menuAnchor(5, 5, 1440, 940), { x: 12, y: 12 });
  assert.deepEqual(menuAnchor(1400, 900, 1440, 940), { x: 1195, y: 488 });
  assert.deepEqual(menuPlacement({ x: 1195, y: 488 }, 228, 500, 1440, 940), { left: 1195, top: 432 });
  assert.deepEqual(menuPlacement({ x: 1195, y: 12 }, 228, 2000, 1000, 940), { left: 764, top: 8 });
});

test('palette results', () => {
  const list = [
    entry({ port: 5173, pid: 1, process: 'node', serviceName: 'vite' }),
    entry({ port: 8080, pid: 5173, process: 'java' }),
    entry({ port: 9000, pid: 2, process: 'daemon', system: true, command: ['daemon', '--port=5173'] }),
  ];
  const empty = paletteResults('', list, 'Ctrl');
  assert.deepEqual(empty.map((r) => r.name), ['Show projects', 'Open Conflict Autopilot', 'Refresh ports', 'Show favorites', 'Open settings', 'Check port', 'View history']);
  assert.equal(empty.find((r) => r.name === 'Refresh ports').shortcut, 'Ctrl R');
  assert.equal(empty.find((r) => r.name === 'Open settings').shortcut, 'Ctrl ,');
  const found = paletteResults('Find Port 5173', list, 'Ctrl');
  assert.deepEqual(found.filter((r) => r.kind === 'port').map((r) => r.entry.port), [5173, 8080, 9000], 'system entries included');
  assert.equal(found[0].name, '5173  ·  node · vite');
  assert.equal(found.at(-1).name, 'Search ports for “Find Port 5173”');
  assert.equal(found.at(-1).search, '5173');
  assert.deepEqual(paletteResults('settings', list).map((r) => r.kind), ['quick', 'search']);
  assert.equal(stripFind('find process node'), 'node');
  assert.equal(stripFind('findport 1'), 'findport 1');
  assert.equal(moveSelection(2, 3, 1), 2);
  assert.equal(moveSelection(0, 3, -1), 0);
});

test('processes groups, recently started and watched ports', () => {
  const a = entry({ port: 1, pid: 10 });
  const b = entry({ port: 2, pid: null, id: 'UDP:::2:' });
  const c = entry({ port: 3, pid: 10 });
  const d = entry({ port: 4, pid: 20 });
  assert.deepEqual(groupByProcess([a, b, d, c]).map((e) => e.port), [1, 3, 2, 4]);
  const timed = [entry({ port: 1, startedAt: 10 }), entry({ port: 2, startedAt: null }), entry({ port: 3, startedAt: 30, system: true }),
    entry({ port: 4, startedAt: 20 }), entry({ port: 5, startedAt: 5 }), entry({ port: 6, startedAt: 1 }), entry({ port: 7, startedAt: 2 })];
  assert.deepEqual(recentlyStarted(timed).map((e) => e.port), [3, 4, 1, 5, 7]);
  const watched = watchedPorts([1, 53, 100, 200, 300, 400, 500, 600, 700], [entry({ port: 53, protocol: 'UDP' })]);
  assert.equal(watched.length, 7);
  assert.equal(watched[1].entry.protocol, 'UDP');
  assert.equal(watched[0].entry, null);
});
