import { test, mock } from 'node:test';
import assert from 'node:assert/strict';
import { createHistoryMigration, createPortMonitor, mergeProjectsResolved, reconcileById } from '../src/logic/monitor.js';
import { entry, memoryStorage } from './fixtures.js';

const flush = async () => {
  for (let i = 0; i < 10; i += 1) await Promise.resolve();
};

function fakeBackend({ scans = () => [entry()], query, configure } = {}) {
  const calls = [];
  let listener = null;
  return {
    calls,
    emit: (payload) => listener && listener(payload),
    listening: () => listener !== null,
    scanPorts: async (recordHistory) => {
      calls.push(['scan_ports', recordHistory]);
      return scans();
    },
    timelineMonitoring: async (enabled) => {
      calls.push(['timeline_monitoring', enabled]);
      return null;
    },
    timelineQuery: async (q) => {
      calls.push(['timeline_query', q]);
      return query ? query() : { config: { enabled: true, retentionDays: 30 } };
    },
    timelineConfigure: async (config) => {
      calls.push(['timeline_configure', config]);
      return configure ? configure() : null;
    },
    listen: (event, callback) => {
      assert.equal(event, 'projects-resolved');
      listener = callback;
      return () => {
        listener = null;
      };
    },
  };
}

const names = (calls) => calls.map(([name, arg]) => `${name}:${JSON.stringify(arg)}`);

test('the loop: monitoring first, a scan at once, then one per period; pausing and intervals set it up anew', async (t) => {
  t.mock.timers.enable({ apis: ['setInterval'] });
  const backend = fakeBackend();
  const monitor = createPortMonitor({ backend, storage: memoryStorage({ 'kv-timeline-migrated': 'x' }), interval: 2, timers: globalThis });
  monitor.start();
  await flush();
  assert.deepEqual(names(backend.calls), ['timeline_monitoring:true', 'scan_ports:true']);
  t.mock.timers.tick(2000);
  await flush();
  t.mock.timers.tick(2000);
  await flush();
  assert.equal(backend.calls.filter(([n]) => n === 'scan_ports').length, 3);

  backend.calls.length = 0;
  monitor.setInterval(10);
  await flush();
  assert.deepEqual(names(backend.calls), ['timeline_monitoring:true', 'scan_ports:true']);
  t.mock.timers.tick(9999);
  await flush();
  assert.equal(backend.calls.length, 2, 'no tick before the new period');
  t.mock.timers.tick(1);
  await flush();
  assert.equal(backend.calls.length, 3);

  backend.calls.length = 0;
  monitor.setPaused(true);
  await flush();
  t.mock.timers.tick(30000);
  await flush();
  assert.deepEqual(names(backend.calls), ['timeline_monitoring:false']);
  await monitor.refresh();
  assert.deepEqual(names(backend.calls), ['timeline_monitoring:false', 'scan_ports:true'], 'a manual refresh still scans while paused');

  backend.calls.length = 0;
  monitor.setPaused(false);
  await flush();
  assert.deepEqual(names(backend.calls), ['timeline_monitoring:true', 'scan_ports:true']);
  monitor.stop();
  t.mock.timers.tick(60000);
  await flush();
  assert.equal(backend.calls.length, 2);
});

test('no scan before monitoring settles, a torn-down loop never scans, one scan in flight', async (t) => {
  t.mock.timers.enable({ apis: ['setInterval'] });
  const backend = fakeBackend();
  let settle;
  backend.timelineMonitoring = (enabled) => {
    backend.calls.push(['timeline_monitoring', enabled]);
    return new Promise((resolve) => { settle = resolve; });
  };
  const monitor = createPortMonitor({ backend, storage: memoryStorage({ 'kv-timeline-migrated': '1' }), timers: globalThis });
  monitor.start();
  const firstSettle = settle;
  t.mock.timers.tick(4000);
  await flush();
  assert.deepEqual(names(backend.calls), ['timeline_monitoring:true']);
  monitor.setInterval(5);
  firstSettle(null);
  await flush();
  assert.equal(backend.calls.filter(([n]) => n === 'scan_ports').length, 0, 'the old loop settled after its tear-down');
  settle(null);
  await flush();
  assert.equal(backend.calls.filter(([n]) => n === 'scan_ports').length, 1);

  let finish;
  backend.scanPorts = (recordHistory) => {
    backend.calls.push(['scan_ports', recordHistory]);
    return new Promise((resolve) => { finish = resolve; });
  };
  t.mock.timers.tick(5000);
  await flush();
  t.mock.timers.tick(5000);
  await flush();
  monitor.refresh();
  await flush();
  assert.equal(backend.calls.filter(([n]) => n === 'scan_ports').length, 2, 'ticks during a long scan are dropped');
  assert.equal(monitor.getState().scanning, true);
  finish([]);
  await flush();
  assert.equal(monitor.getState().scanning, false);
  monitor.stop();
});

test('a failed scan keeps the list and last scan time; the next success clears the error', async () => {
  let fail = false;
  const backend = fakeBackend({ scans: () => { if (fail) throw new Error('Socket scanner is unavailable. Restart Kelvane.'); return [entry()]; } });
  let clock = 0;
  const monitor = createPortMonitor({ backend, storage: memoryStorage({ 'kv-timeline-migrated': '1' }), now: () => ++clock, timers: { setInterval: () => 0, clearInterval: () => {} } });
  await monitor.refresh();
  const { ports, lastScan } = monitor.getState();
  fail = true;
  await monitor.refresh();
  assert.equal(monitor.getState().error, 'Socket scanner is unavailable. Restart Kelvane.');
  assert.equal(monitor.getState().ports, ports);
  assert.equal(monitor.getState().lastScan, lastScan);
  fail = false;
  await monitor.refresh();
  assert.equal(monitor.getState().error, null);
  assert.equal(monitor.getState().ports, ports, 'identical data keeps the same list');

  backend.scanPorts = async () => ({ not: 'a list' });
  await monitor.refresh();
  assert.match(monitor.getState().error, /^Error: /);
});

test('history migration', async (t) => {
  const cases = [
    {
      name: 'marker present: nothing sent, true',
      storage: memoryStorage({ 'kv-timeline-migrated': 'anything', 'kv-settings': '{"keepHistory":false}' }),
      results: [true], calls: [],
    },
    {
      name: 'keepHistory false: query, configure with enabled false, marker, true',
      storage: memoryStorage({ 'kv-settings': '{"keepHistory":false}' }),
      results: [true, true],
      calls: ['timeline_query:{"limit":1}', 'timeline_configure:{"enabled":false,"retentionDays":30}'],
      marker: '1',
    },
    {
      name: 'missing settings: done without commands',
      storage: memoryStorage({}), results: [true], calls: [], marker: '1',
    },
    {
      name: 'unparsable settings: done without commands',
      storage: memoryStorage({ 'kv-settings': '{oops' }), results: [true], calls: [], marker: '1',
    },
    {
      name: 'storage refusing writes: still true, remembered in memory',
      storage: memoryStorage({ 'kv-settings': '{"keepHistory":false}' }, { refuseWrites: true }),
      results: [true, true, true],
      calls: ['timeline_query:{"limit":1}', 'timeline_configure:{"enabled":false,"retentionDays":30}'],
    },
    {
      name: 'storage refusing reads: true',
      storage: memoryStorage({}, { refuseReads: true }), results: [true, true], calls: [],
    },
    {
      name: 'configure failing while history is off: false, then retried',
      storage: memoryStorage({ 'kv-settings': '{"keepHistory":false}' }),
      configure: () => { throw new Error('unknown command'); },
      results: [false, false],
      calls: ['timeline_query:{"limit":1}', 'timeline_configure:{"enabled":false,"retentionDays":30}',
        'timeline_query:{"limit":1}', 'timeline_configure:{"enabled":false,"retentionDays":30}'],
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const backend = fakeBackend({ configure: c.configure });
      const migration = createHistoryMigration({ backend, storage: c.storage });
      const results = [];
      for (let i = 0; i < c.results.length; i += 1) results.push(await migration());
      assert.deepEqual(results, c.results);
      assert.deepEqual(names(backend.calls), c.calls);
      if (c.marker) assert.equal(c.storage.data.get('kv-timeline-migrated'), c.marker);
    });
  }
});

test('a scan waits for the migration and records history only once it is done', async () => {
  let failing = true;
  const backend = fakeBackend({ configure: () => { if (failing) throw new Error('no'); } });
  const monitor = createPortMonitor({ backend, storage: memoryStorage({ 'kv-settings': '{"keepHistory":false}' }), timers: { setInterval: () => 0, clearInterval: () => {} } });
  await monitor.refresh();
  failing = false;
  await monitor.refresh();
  await monitor.refresh();
  assert.deepEqual(backend.calls.filter(([n]) => n === 'scan_ports').map(([, v]) => v), [false, true, true]);
  assert.equal(backend.calls.filter(([n]) => n === 'timeline_configure').length, 2);
});

test('reconcile by id keeps unchanged records and takes changed ones', () => {
  const a = entry({ port: 1 });
  const b = entry({ port: 2 });
  const previous = [a, b];
  assert.equal(reconcileById(previous, [entry({ port: 1 }), entry({ port: 2 })]), previous);
  const next = reconcileById(previous, [entry({ port: 2, cpu: 3 }), entry({ port: 1 }), entry({ port: 3 })]);
  assert.equal(next[1], a);
  assert.notEqual(next[0], b);
  assert.equal(next[0].cpu, 3);
  assert.equal(next.length, 3);
  assert.deepEqual(reconcileById(previous, [b]).map((e) => e.port), [2]);
});

test('merging projects-resolved: same id, pid and start time take the seven fields only', async () => {
  const a = entry({ port: 1, pid: 10 });
  const b = entry({ port: 2, pid: 20 });
  const project = { name: 'Shop', rootPath: '/p' };
  const merged = mergeProjectsResolved([a, b], [
    { ...a, project: { name: 'first' } },
    { ...a, project, serviceName: 'web', cwd: '/p', command: ['vite'], process: 'renamed', cpu: 99 },
    { ...b, startedAt: 5, project },
    entry({ port: 3 }),
  ]);
  assert.equal(merged.length, 2);
  assert.deepEqual(merged[0].project, project, 'the last of repeated ids counts');
  assert.equal(merged[0].serviceName, 'web');
  assert.deepEqual(merged[0].command, ['vite']);
  assert.equal(merged[0].process, 'node', 'other fields stay');
  assert.equal(merged[0].cpu, 0);
  assert.equal(merged[1], b, 'another start time changes nothing');
  assert.equal(mergeProjectsResolved([a], 'junk')[0], a);

  const backend = fakeBackend();
  const monitor = createPortMonitor({ backend, storage: memoryStorage({ 'kv-timeline-migrated': '1' }), timers: { setInterval: () => 0, clearInterval: () => {} } });
  monitor.start();
  await flush();
  const before = monitor.getState().ports[0];
  backend.emit([{ ...before, serviceName: 'dev server' }]);
  assert.equal(monitor.getState().ports[0].serviceName, 'dev server');
  monitor.stop();
  assert.equal(backend.listening(), false);
});

test('sameJson says what comparing the JSON texts would say', async () => {
  const { sameJson } = await import('../src/logic/monitor.js');
  const cases = [
    [{ a: 1, b: [1, { c: null }] }, { a: 1, b: [1, { c: null }] }, true],
    [{ a: 1, b: 2 }, { b: 2, a: 1 }, false], // another key order is another text
    [{ a: [1, 2] }, { a: [1, 2, 3] }, false],
    [{ a: { b: { c: 'x' } } }, { a: { b: { c: 'y' } } }, false],
    [{ a: null }, { a: {} }, false],
    [{ a: [] }, { a: {} }, false],
    [{ cpu: 0 }, { cpu: 0.1 }, false],
  ];
  for (const [a, b, same] of cases) assert.equal(sameJson(a, b), same, `${JSON.stringify(a)} ~ ${JSON.stringify(b)}`);
  for (const [a, b, same] of cases) assert.equal(JSON.stringify(a) === JSON.stringify(b), same);
});

/** `value` behind a proxy that counts every read of one of its fields into `reads`. */
function counted(value, reads) {
  return new Proxy(value, {
    get(target, key, receiver) {
      reads.count += 1;
      return Reflect.get(target, key, receiver);
    },
    ownKeys(target) {
      reads.count += 1;
      return Reflect.ownKeys(target);
    },
  });
}

test('an answer the backend hands back unchanged is taken as it is, unread, until a push has changed the ports', async () => {
  const reads = { count: 0 };
  let answer = [entry({ port: 1 }), entry({ port: 2 })].map((e) => counted(e, reads));
  const backend = fakeBackend({ scans: () => answer });
  const monitor = createPortMonitor({ backend, storage: memoryStorage({ 'kv-timeline-migrated': '1' }), timers: { setInterval: () => 0, clearInterval: () => {} } });
  monitor.start();
  await flush();
  const first = monitor.getState().ports;
  assert.deepEqual(first.map((e) => e.port), [1, 2]);

  reads.count = 0;
  for (let i = 0; i < 3; i += 1) await monitor.refresh();
  assert.equal(monitor.getState().ports, first, 'the same list, so nothing is drawn again');
  assert.equal(reads.count, 0, 'no entry of an unchanged answer is read');

  // A push changes one entry; the same answer again is then compared and puts the scan's record back.
  backend.emit([{ ...entry({ port: 2 }), serviceName: 'pushed' }]);
  const pushed = monitor.getState().ports;
  assert.equal(pushed[1].serviceName, 'pushed');
  assert.equal(pushed[0], first[0], 'an entry the push leaves alone keeps its object');
  await monitor.refresh();
  const after = monitor.getState().ports;
  assert.equal(after[1].serviceName, null);
  assert.equal(after[0], first[0]);

  // Another answer with one changed entry: that entry is new, the other keeps its object.
  answer = [entry({ port: 1 }), entry({ port: 2, cpu: 7 })];
  await monitor.refresh();
  const changed = monitor.getState().ports;
  assert.equal(changed[0], first[0]);
  assert.equal(changed[1].cpu, 7);
  monitor.stop();
});

test('a pushed batch that changes no project field hands back the same list without copying', () => {
  const project = { name: 'Shop', rootPath: '/p' };
  const current = [entry({ port: 1, pid: 10, project, cwd: '/p' }), entry({ port: 2, pid: 20 })];
  const cases = [
    ['the same fields again', [{ ...current[0] }, { ...current[1] }], []],
    ['only fields other than the project ones differ', [{ ...current[0], cpu: 50, process: 'x' }], []],
    ['a project equal in value but another object', [{ ...current[0], project: { ...project } }], []],
    ['a changed service name', [{ ...current[1], serviceName: 'web' }], [1]],
    ['a field the entry lacked', [{ id: current[0].id, pid: 10, startedAt: current[0].startedAt, extra: 1, serviceName: null }], []],
    ['a changed project', [{ ...current[0], project: { name: 'Other', rootPath: '/o' } }], [0]],
  ];
  for (const [name, payload, changedAt] of cases) {
    const merged = mergeProjectsResolved(current, payload);
    if (changedAt.length === 0) {
      assert.equal(merged, current, name);
      continue;
    }
    current.forEach((old, index) => {
      if (changedAt.includes(index)) assert.notEqual(merged[index], old, name);
      else assert.equal(merged[index], old, `${name}: untouched entry keeps its object`);
    });
  }
  const lacking = [{ ...current[0] }, current[1]];
  delete lacking[0].cwd;
  const added = mergeProjectsResolved(lacking, [{ ...current[0] }]);
  assert.equal(added[0].cwd, '/p', 'a project field the entry lacked is taken');
  assert.equal(added[1], lacking[1]);
});
