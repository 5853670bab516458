import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  addressDisplay, addressWithPort, distinctProcesses, freePort, isDevPort, nextSort, padCount, parsePortText,
  portSearchFilter, portStats, projectPorts, serviceKind, sortEntries, uptimeChangesAt, uptimeText,
} from '../src/logic/ports.js';
import { entry, manualTimers } from './fixtures.js';
import { createUptimeClock } from '../src/logic/uptime-clock.js';

test('port text parse', () => {
  const cases = [
    ['5173', 5173], [':5173', 5173], ['  :5173 ', 5173], ['05173', 5173], ['65535', 65535], ['1', 1],
    ['0', null], ['65536', null], [':99999', null], ['80a', null], [':abc', null], ['', null], ['::1', null],
    ['123456', null], ['+80', null], ['8 0', null],
  ];
  for (const [text, expected] of cases) assert.equal(parsePortText(text), expected, JSON.stringify(text));
});

test('address texts and development ports', () => {
  const cases = [['127.0.0.1', 'localhost'], ['::1', 'localhost'], ['localhost', 'localhost'], ['127.5.5.5', 'localhost'],
    ['0.0.0.0', 'All interfaces'], ['::', 'All interfaces'], ['192.168.1.4', '192.168.1.4'], ['fe80::1', 'fe80::1']];
  for (const [address, expected] of cases) assert.equal(addressDisplay(address), expected);
  assert.equal(addressWithPort(entry({ address: '::1' })), '[::1]:5173');
  assert.equal(addressWithPort(entry({ address: '127.0.0.1' })), '127.0.0.1:5173');
  assert.equal(isDevPort(entry({ port: 5173 })), true);
  assert.equal(isDevPort(entry({ port: 5173, protocol: 'UDP' })), false);
  assert.equal(isDevPort(entry({ port: 5432 })), false);
});

const list = [
  entry({ port: 5173, pid: 100, process: 'node', command: ['node', 'vite'] }),
  entry({ port: 5173, protocol: 'UDP', pid: 101, process: 'mdns' }),
  entry({ port: 8080, pid: 5173, process: 'java' }),
  entry({ port: 9000, pid: 200, process: 'srv', command: ['srv', '--port=5173'], address: '0.0.0.0' }),
  entry({ port: 53, pid: null, process: 'Unknown process', system: true, protected: true, address: '::' }),
  entry({ port: 631, pid: 300, process: 'cupsd', system: true, address: '::1' }),
  entry({ port: 4000, pid: 400, process: 'api', address: '192.168.1.4',
    project: { name: 'Shop', rootPath: '/home/dev/shop', displayPath: '~/shop', repository: { owner: 'acme', repository: 'shop-web' }, projectType: 'node', frameworks: ['next'], confidence: 'HIGH' },
    serviceName: 'web' }),
];
const ports = (entries) => entries.map((e) => `${e.protocol}${e.port}`);

test('port search filter: exact port, plain text, scopes and the system switch', () => {
  const cases = [
    [':5173', 'All', true, ['TCP5173', 'UDP5173']],
    ['5173', 'All', true, ['TCP5173', 'UDP5173', 'TCP8080', 'TCP9000']],
    [':99999', 'All', true, []],
    [':abc', 'All', true, []],
    ['::1', 'All', true, ['TCP631']],
    ['localhost', 'All', true, ['TCP5173', 'UDP5173', 'TCP8080', 'TCP631']],
    ['all interfaces', 'All', true, ['TCP9000', 'TCP53']],
    ['acme/shop-web', 'All', true, ['TCP4000']],
    ['NEXT', 'All', true, ['TCP4000']],
    ['web', 'All', true, ['TCP4000']],
    ['', 'Localhost', true, ['TCP5173', 'UDP5173', 'TCP8080', 'TCP631']],
    ['', 'External', true, ['TCP9000', 'TCP53', 'TCP4000']],
    ['', 'UDP', true, ['UDP5173']],
    ['', 'Listening', true, ['TCP5173', 'TCP8080', 'TCP9000', 'TCP53', 'TCP631', 'TCP4000']],
    ['', 'System', true, ['TCP53', 'TCP631']],
    ['', 'System', false, []],
    ['', 'User', true, ['TCP5173', 'UDP5173', 'TCP8080', 'TCP9000', 'TCP4000']],
    [':53', 'All', false, []],
  ];
  for (const [query, scope, showSystem, expected] of cases) {
    assert.deepEqual(ports(portSearchFilter(list, query, scope, showSystem)), expected, `${query} ${scope} ${showSystem}`);
  }
});

test('free port: a valid port no entry of the whole list uses', () => {
  assert.equal(freePort(list, ':5174'), 5174);
  assert.equal(freePort(list, '5174'), 5174);
  assert.equal(freePort(list, ':5173'), null);
  assert.equal(freePort(list, ':53'), null, 'a hidden system entry still uses its port');
  assert.equal(freePort(list, 'node'), null);
});

test('sort: locale texts, numbers, descending, ties by ascending id', () => {
  const a = entry({ port: 3000, pid: 30, process: 'zeta', startedAt: 100 });
  const b = entry({ port: 4000, pid: 10, process: 'alpha', startedAt: null });
  const c = entry({ port: 5000, pid: 20, process: 'x', serviceName: 'Beta', startedAt: 300 });
  const d = entry({ port: 6000, pid: 40, process: 'y', project: { name: 'alpha' }, startedAt: 200 });
  const all = [a, b, c, d];
  const order = (key, asc) => sortEntries(all, key, asc).map((e) => e.port);
  assert.deepEqual(order('port', true), [3000, 4000, 5000, 6000]);
  assert.deepEqual(order('port', false), [6000, 5000, 4000, 3000]);
  assert.deepEqual(order('pid', true), [4000, 5000, 3000, 6000]);
  assert.deepEqual(order('process', true), [4000, 6000, 5000, 3000]);
  assert.deepEqual(order('process', false), [3000, 5000, 4000, 6000], 'equal names stay in ascending id order');
  assert.deepEqual(order('startedAt', false), [5000, 6000, 3000, 4000]);
  const udp = entry({ port: 3000, protocol: 'UDP' });
  assert.deepEqual(sortEntries([udp, a], 'port', false).map((e) => e.protocol), ['TCP', 'UDP']);
  assert.deepEqual(nextSort('port', true, 'port'), { sort: 'port', ascending: false });
  assert.deepEqual(nextSort('port', true, 'startedAt'), { sort: 'startedAt', ascending: false });
  assert.deepEqual(nextSort('port', false, 'pid'), { sort: 'pid', ascending: true });
});

test('uptime text', () => {
  const now = 1_000_000;
  const cases = [[null, '—'], [0, '—'], [now - 59.9, '59s'], [now - 42, '42s'], [now - 300, '5m'],
    [now - 3600, '1h 0m'], [now - 11520, '3h 12m'], [now - 90061, '1d 1h'], [now + 50, '0s']];
  for (const [start, expected] of cases) assert.equal(uptimeText(start, now), expected, String(start));
});

test('uptime change: the first moment the text moves on, for every kind of text and a start in the future', () => {
  const now = 1_000_000.25;
  for (const age of [0, 0.5, 42, 59.9, 60, 61, 299.5, 3599, 3600, 11520, 86399, 86400, 90061, 10 * 86400 + 7, -50]) {
    const start = now - age;
    const at = uptimeChangesAt(start, now);
    assert.ok(at > now, `age ${age}: ${at} is after now`);
    assert.equal(uptimeText(start, at - 0.01), uptimeText(start, now), `age ${age}: the same text until then`);
    assert.notEqual(uptimeText(start, at + 0.01), uptimeText(start, now), `age ${age}: another text from then`);
  }
});

test('uptime clock: wakes for a change that is due, on the whole second, never every second for older rows', () => {
  const timers = manualTimers();
  const base = 1_700_000_000_000;
  const clock = createUptimeClock({ timers, now: () => base + timers.now() });
  const seconds = base / 1000;
  const woken = { old: [], young: [] };
  const stopOld = clock.subscribe((at) => woken.old.push(at - seconds), seconds - 90);
  const stopHours = clock.subscribe(() => {}, seconds - 7200);
  // A row 90 s old shows "1m" until 120 s, one 2 h old "2h 0m" until 2 h 1 m: two wakes in a minute.
  timers.advance(60_000);
  assert.deepEqual(woken.old, [30, 60]);
  // A row in its first minute, started between two seconds, moves the next wake forward and
  // then wakes the clock on each whole second.
  const stopYoung = clock.subscribe((at) => woken.young.push(at - seconds), seconds + 60 - 10.4);
  timers.advance(3_000);
  assert.deepEqual(woken.young, [61, 62, 63]);
  stopYoung();
  woken.old.length = 0;
  timers.advance(57_000);
  assert.deepEqual(woken.old, [64, 90, 120], 'one wake left from the young row, then each older row once a minute');
  stopOld();
  stopHours();
  assert.equal(timers.active, 0, 'no timer once no text is shown');
});

test('service kind rules in order', () => {
  const cases = [
    [{ process: 'node', command: ['node', 'node_modules/next/dist/bin/next', 'dev'] }, 'Next.js application'],
    [{ process: 'node', command: ['vite', '--config', 'next.config'] }, 'Vite dev server'],
    [{ process: 'postgres' }, 'PostgreSQL database'],
    [{ process: 'redis-server' }, 'Redis cache'],
    [{ process: 'Python3.11' }, 'Python service'],
    [{ process: 'cargo-watch' }, 'Rust application'],
    [{ process: 'launchd', system: true }, 'System service'],
    [{ process: 'srv' }, 'Local service'],
  ];
  for (const [fields, label] of cases) assert.equal(serviceKind(entry(fields)).label, label);
});

test('stats, padding, project ports and distinct processes', () => {
  assert.deepEqual(portStats(list), { active: 7, userProcesses: 5, tcp: 6, udp: 1 });
  assert.deepEqual([0, 7, 12, 120].map(padCount), ['00', '07', '12', '120']);
  const low = entry({ port: 1, project: { rootPath: '/home/dev/shop', confidence: 'LOW' } });
  assert.deepEqual(projectPorts([...list, low], '/home/dev/shop').map((e) => e.port), [4000]);
  const first = entry({ port: 1, pid: 7, startedAt: 5 });
  const other = entry({ port: 2, pid: 8, startedAt: 5 });
  const last = entry({ port: 3, pid: 7, startedAt: 5 });
  assert.deepEqual(distinctProcesses([first, other, last]).map((e) => e.port), [3, 2]);
});
