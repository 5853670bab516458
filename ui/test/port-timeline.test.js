// The History screen's tabs, the Port Timeline, its rows, the recurring panel and the port-history
// settings, over a scripted backend whose timeline answers from a small event list.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { act, byText, choose, click, flush, renderApp, type, until, window } from './dom.js';
import { entry, memoryStorage } from './fixtures.js';
import { recoveryBackend } from './recovery-fixtures.js';
import { CLEAR_HISTORY_TEXT } from '../src/logic/timeline.js';

const storageWith = (values = {}) => memoryStorage({ 'kv-timeline-migrated': '1', ...values });
const openPage = async (page, label) => click(byText(page.root, '.nav-item', label));
const now = Math.floor(Date.now() / 1000);
const observation = (pid, fields = {}) => ({
  process: { id: `TCP:127.0.0.1:3000:${pid}`, pid, startedAt: now - 500, process: 'node', serviceName: null, project: null, cwd: '/w', command: ['node', 'server.js'], launch: null, ...fields },
  ancestors: [{ identity: { pid: 40, startedAt: now - 900 }, name: 'bash', command: ['bash', 'loop.sh'], cwd: '/w', parentPid: 1 }],
});
const event = (sequence, fields) => ({
  id: `ev${sequence}`, sequence, timestamp: now - 100 + sequence, sessionId: 's1', port: 3000, protocol: 'TCP', address: '127.0.0.1',
  eventType: 'PORT_CLAIMED', process: null, previousProcess: null, uncertain: false, endpointAvailable: false, correlationId: null, ...fields,
});

function timelineBackend() {
  const backend = recoveryBackend({ entries: [entry({ port: 3000, pid: 12, process: 'node' })] });
  backend.timeline = {
    events: [
      event(4, { eventType: 'PROCESS_RESTARTED', process: observation(12), previousProcess: observation(11), correlationId: 'ev3' }),
      event(3, { eventType: 'PORT_RELEASED', previousProcess: observation(11), endpointAvailable: true }),
      event(2, { eventType: 'PORT_RELEASED', previousProcess: observation(9), uncertain: true }),
      event(1, { process: observation(11) }),
    ],
    sessions: [{ id: 's1', startedAt: now - 200, lastObserved: now, endedAt: null, reason: 'started' }],
    recurring: [],
    config: { enabled: true, retentionDays: 7, reclaimWindowSeconds: 600, reclaimThreshold: 3 },
  };
  backend.tree = [];
  const record = (cmd, args) => backend.calls.push([cmd, args]);
  Object.assign(backend, {
    async timelineQuery(query) {
      record('timeline_query', query);
      const t = backend.timeline;
      let events = t.events.filter((e) => (query.port == null || e.port === query.port) && (!query.eventType || e.eventType === query.eventType));
      if (query.search) events = events.filter((e) => JSON.stringify(e).includes(query.search));
      if (query.limit) events = events.slice(0, query.limit);
      return JSON.parse(JSON.stringify({ events, sessions: t.sessions, recurring: t.recurring, nextCursor: null, config: t.config, databaseBytes: 0, error: null, monitoring: true }));
    },
    async timelineConfigure(config) { record('timeline_configure', config); backend.timeline.config = config; return null; },
    async timelineClear() { record('timeline_clear', {}); backend.timeline.events = []; return null; },
    async timelineInspectTree(root) { record('timeline_inspect_tree', root); return backend.tree; },
    async timelineStopTree(root, approved) { record('timeline_stop_tree', { root, approved }); return null; },
  });
  return backend;
}
/** The page, unmounted when the test ends even on a failure (its polls would keep the run alive). */
async function openApp(t, backend) {
  const page = await renderApp({ backend, storage: storageWith() });
  t.after(() => page.unmount());
  return page;
}
/** Opens a row's "Snapshot details" disclosure, as a click on its summary does. */
async function openSnapshots(row) {
  const details = row.querySelector('details.timeline-snapshots');
  await act(() => {
    details.open = true;
    details.dispatchEvent(new window.Event('toggle'));
  });
  await flush();
}
const calls = (backend, cmd) => backend.calls.filter(([name]) => name === cmd).map(([, args]) => args);
const headings = (page) => page.$$('.timeline-event-head h4').map((node) => node.textContent);

test('History opens on Run History; its switch and a port from outside open the Port Timeline', async (t) => {
  const backend = timelineBackend();
  const page = await openApp(t, backend);
  await openPage(page, 'History');
  const selected = () => page.$('[aria-label="History mode"] [aria-selected="true"]').textContent;
  assert.equal(selected(), 'Run History');
  assert.equal(calls(backend, 'timeline_query').length, 0, 'the timeline is read only while shown');
  await click(byText(page.root, '.history-heading button', 'Port Timeline'));
  assert.equal(selected(), 'Port Timeline');
  assert.match(page.$('.timeline-events h3').textContent, /Across all ports/);

  // The drawer's View Timeline: History on that port.
  await openPage(page, 'Ports');
  await click(page.$('tbody tr[data-id]'));
  await click(byText(document.body, 'button', 'View Timeline'));
  assert.equal(selected(), 'Port Timeline');
  assert.equal(page.$('input[aria-label="Timeline port"]').value, '3000');
  assert.equal(calls(backend, 'timeline_query').at(-1).port, 3000);
  assert.match(page.$('.timeline-current').textContent, /CURRENTLY:3000.*PID 12/);
  // The sidebar clears the port: Run History again.
  await openPage(page, 'History');
  assert.equal(selected(), 'Run History');
  await page.unmount();
});

test('event rows: correlated releases hidden without a filter, uncertain headings, snapshots, the port field', async (t) => {
  const backend = timelineBackend();
  const page = await openApp(t, backend);
  await openPage(page, 'History');
  await click(byText(page.root, '[role="tab"]', 'Port Timeline'));
  assert.deepEqual(headings(page), ['Process restarted', 'No longer present when monitoring resumed', 'Port claimed']);
  assert.equal(page.$('.timeline-events .count-badge').textContent, '3');
  const restart = page.$('.timeline-event.process_restarted');
  assert.match(restart.textContent, /PID 11 → 12/);
  assert.match(restart.textContent, /Snapshot details · correlated with the preceding release/);
  assert.equal(restart.querySelectorAll('.timeline-snapshot').length, 0, 'snapshots are drawn once opened');
  await openSnapshots(restart);
  assert.deepEqual([...restart.querySelectorAll('.timeline-snapshot h4')].map((n) => n.textContent), ['Previous owner · node', 'Observed owner · node']);
  assert.match(restart.textContent, /↑ bash · PID 40/);
  assert.doesNotMatch(restart.textContent, /Launch source/, 'no launch context, no launch rows');
  assert.equal(byText(restart, 'button', 'Run Again').disabled, true);
  assert.match(page.$('.timeline-event.port_released').textContent, /Transition time unknown; this is the first observation after a monitoring gap\./);
  assert.equal(page.$$('.timeline-day').length, 1);

  // The release filter shows the raw release too.
  await choose(page.$('select[aria-label="Timeline event type"]'), 'PORT_RELEASED');
  await flush();
  assert.deepEqual(headings(page), ['Port released', 'No longer present when monitoring resumed']);
  await openSnapshots(page.$$('.timeline-event')[0]);
  assert.match(page.$$('.timeline-event')[0].textContent, /Released owner · node/);
  await choose(page.$('select[aria-label="Timeline event type"]'), '');

  // A search is sent once typing pauses.
  const before = calls(backend, 'timeline_query').length;
  await type(page.$('input[aria-label="Search history"]'), 'server');
  assert.equal(calls(backend, 'timeline_query').length, before);
  await until(() => calls(backend, 'timeline_query').slice(before).some((query) => query.search === 'server'), 'the search is sent');
  assert.equal(calls(backend, 'timeline_query').at(-1).search, 'server');
  const searched = calls(backend, 'timeline_query').length;
  await type(page.$('input[aria-label="Search history"]'), '');
  await until(() => calls(backend, 'timeline_query').slice(searched).some((query) => !('search' in query) || !query.search),
    'the emptied search is sent');

  const port = page.$('input[aria-label="Timeline port"]');
  await type(port, '3000');
  assert.equal(calls(backend, 'timeline_query').at(-1).port, 3000);
  for (const bad of ['70000', '3a', ':3000']) {
    await type(port, bad);
    assert.equal(page.$('.timeline-toolbar [role="alert"]').textContent, 'Enter a port between 1 and 65535.', bad);
    assert.equal(calls(backend, 'timeline_query').at(-1).port, 3000, 'the selection stays');
  }
  await type(port, '');
  assert.equal(page.$('.timeline-toolbar [role="alert"]'), null);
  assert.equal('port' in calls(backend, 'timeline_query').at(-1), false);

  // Ownership sessions: the search and event filter are not sent.
  await click(byText(page.root, '[role="tab"]', 'Ownership sessions'));
  assert.equal(page.$('input[aria-label="Search history"]').disabled, true);
  const rows = page.$$('.ownership-row').map((row) => row.querySelector('strong').textContent);
  assert.deepEqual(rows, ['node', 'Available', 'node']);
  await page.unmount();
});

test('a poll that brings nothing new draws no event row', async (t) => {
  globalThis.__kvRenderCounts = {};
  try {
    const backend = timelineBackend();
    const page = await openApp(t, backend);
    await openPage(page, 'History');
    await click(byText(page.root, '[role="tab"]', 'Port Timeline'));
    const drawn = globalThis.__kvRenderCounts['timeline-event'];
    assert.ok(drawn >= 3);
    const asked = calls(backend, 'timeline_query').length;
    // The poll asked again, and its answer (given at once) is drawn.
    await until(() => calls(backend, 'timeline_query').length > asked, 'the poll ran');
    assert.equal(globalThis.__kvRenderCounts['timeline-event'], drawn);
    await page.unmount();
  } finally {
    delete globalThis.__kvRenderCounts;
  }
});

test('port history settings: Forever sends the rest unchanged, Clear History names the runs', async (t) => {
  const backend = timelineBackend();
  const page = await openApp(t, backend);
  await openPage(page, 'Settings');
  const headingsOrder = page.$$('.settings-panel .panel-heading').map((n) => n.textContent);
  assert.deepEqual(headingsOrder.slice(0, 3), ['Project applications', 'Port history', 'Monitoring']);
  assert.deepEqual(calls(backend, 'timeline_query')[0], { limit: 1 });
  assert.match(page.text(), /7 days retained · Local only/);
  const asked = calls(backend, 'timeline_query').length;
  await choose(page.$('select[aria-label="History retention"]'), '0');
  await flush();
  assert.deepEqual(calls(backend, 'timeline_configure').at(-1), { enabled: true, retentionDays: 0, reclaimWindowSeconds: 600, reclaimThreshold: 3 });
  assert.ok(calls(backend, 'timeline_query').length > asked, 'the page reloads');
  assert.match(page.text(), /Retained forever · Local only/);
  await click(page.$('[aria-label="Record port history"]'));
  assert.equal(calls(backend, 'timeline_configure').at(-1).enabled, false);

  await click(byText(page.root, 'button', 'Clear History'));
  const dialog = document.querySelector('[aria-label="Clear port history"]');
  assert.match(dialog.textContent, /Clear port history\?/);
  assert.ok(dialog.textContent.includes(CLEAR_HISTORY_TEXT));
  await click(byText(dialog, 'button', 'Delete all history'));
  assert.equal(calls(backend, 'timeline_clear').length, 1);
  assert.equal(document.querySelector('[aria-label="Clear port history"]'), null);
  await page.unmount();
});

test('the recurring panel: the tree review, the tick box, and the stop of exactly the listed identities', async (t) => {
  const backend = timelineBackend();
  const ancestor = { identity: { pid: 40, startedAt: now - 900 }, name: 'bash', command: ['bash', 'loop.sh'], parentPid: 1 };
  backend.timeline.recurring = [{ port: 3000, protocol: 'TCP', address: '127.0.0.1', count: 3, firstAt: now - 60, latestAt: now, persistentAncestor: ancestor, process: observation(12), previousPids: [10, 11, 12] }];
  backend.tree = [
    { identity: { pid: 40, startedAt: 1 }, name: 'bash', parentPid: 1, command: ['bash', 'loop.sh'] },
    { identity: { pid: 12, startedAt: 2 }, name: 'node', parentPid: 40, command: ['node', 'server.js'] },
    { identity: { pid: 13, startedAt: 3 }, name: 'orphan', parentPid: 999, command: [] },
  ];
  const page = await openApp(t, backend);
  await openPage(page, 'History');
  await click(byText(page.root, '[role="tab"]', 'Port Timeline'));
  const panel = page.$('.recurrence-panel');
  assert.match(panel.textContent, /Port 3000 keeps returning/);
  assert.match(panel.textContent, /LIKELY SOURCEbash loop\.sh/);
  assert.match(panel.textContent, /Observed PIDs: 10 → 11 → 12/);
  await click(byText(panel, 'button', 'Stop Process Tree…'));
  const dialog = document.querySelector('[aria-label="Inspect process tree"]');
  assert.deepEqual(calls(backend, 'timeline_inspect_tree')[0], ancestor.identity);
  const members = [...dialog.querySelectorAll('.tree-member')];
  assert.deepEqual(members.map((m) => [m.querySelector('strong').textContent, m.style.paddingLeft]), [
    ['bash · PID 40', '0px'], ['└ node · PID 12', '14px'], ['└ orphan · PID 13', '0px'],
  ]);
  assert.match(dialog.textContent, /I want to stop all 3 listed processes\./);
  const confirm = byText(dialog, 'button', 'Confirm Stop Process Tree');
  assert.equal(confirm.disabled, true);
  await click(dialog.querySelector('input[type="checkbox"]'));
  assert.equal(confirm.disabled, false);
  await click(confirm);
  assert.deepEqual(calls(backend, 'timeline_stop_tree')[0], { root: ancestor.identity, approved: backend.tree.map((m) => m.identity) });
  assert.match(page.$('.recurrence-panel').textContent, /Termination requested for the reviewed process tree\./);
  await page.unmount();
});
