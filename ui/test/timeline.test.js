// The Port Timeline's rules and its hook's request discipline over hand-driven timers.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  CLEAR_HISTORY_TEXT, changedConfig, eventHeading, eventItems, mergePages, ownershipIntervals, parseTimelinePort,
  pidText, shownEvents, storageText, timelineQuery, timelineSince, treeDepths,
} from '../src/logic/timeline.js';
import { createTimelinePoll } from '../src/state/timeline.js';
import { manualTimers } from './fixtures.js';

const tick = () => new Promise((resolve) => setImmediate(resolve));
const owner = (pid, startedAt = 100) => ({ process: { pid, startedAt, process: `p${pid}` }, ancestors: [] });
function ev(sequence, fields = {}) {
  return {
    id: `e${sequence}`, sequence, timestamp: 1000 + sequence * 10, sessionId: 's1', port: 3000, protocol: 'TCP',
    address: '127.0.0.1', eventType: 'PORT_CLAIMED', process: null, previousProcess: null, uncertain: false,
    endpointAvailable: false, correlationId: null, ...fields,
  };
}
const pageOf = (events, nextCursor = null, extra = {}) => ({
  events, sessions: [], recurring: [], nextCursor, config: { enabled: true, retentionDays: 7, reclaimWindowSeconds: 600, reclaimThreshold: 3 },
  databaseBytes: 0, error: null, monitoring: true, ...extra,
});
const ids = (page) => page.events.map((event) => event.id);

test('merge: polls keep older pages and their cursor, and the records already shown', () => {
  const shown = pageOf([ev(5), ev(4), ev(3), ev(2), ev(1)], 1);
  // A poll answers the newest page (two events, more behind it) with one new event.
  const answer = pageOf([ev(6), { ...ev(5) }], 5);
  const merged = mergePages(shown, answer);
  assert.deepEqual(ids(merged), ['e6', 'e5', 'e4', 'e3', 'e2', 'e1']);
  assert.equal(merged.nextCursor, 1, 'the older page\'s cursor stays');
  assert.equal(merged.events[1], shown.events[0], 'an unchanged event keeps its record');
  // An answer that is the whole history: nothing older to keep, its own cursor.
  const whole = mergePages(shown, pageOf([ev(6), ev(5), ev(4), ev(3), ev(2), ev(1)], null));
  assert.equal(whole.nextCursor, null);
  assert.equal(whole.events.length, 6);
  // A changed record replaces the shown one; an empty answer or nothing shown is the answer.
  const changed = mergePages(shown, pageOf([ev(5, { uncertain: true })], 4));
  assert.equal(changed.events[0].uncertain, true);
  const empty = pageOf([], null);
  assert.equal(mergePages(shown, empty), empty);
  assert.equal(mergePages(null, answer), answer);
});

test('shown events: correlated releases hide only without a filter or search', () => {
  const release = ev(1, { eventType: 'PORT_RELEASED', id: 'rel' });
  const restart = ev(2, { eventType: 'PROCESS_RESTARTED', correlationId: 'rel' });
  const other = ev(3, { eventType: 'PORT_RELEASED' });
  assert.deepEqual(shownEvents([other, restart, release], false).map((e) => e.id), ['e3', 'e2']);
  assert.deepEqual(shownEvents([other, restart, release], true).map((e) => e.id), ['e3', 'e2', 'rel']);
  // A correlation to an event not on the page hides nothing.
  assert.deepEqual(shownEvents([ev(4, { correlationId: 'gone' }), other], false).length, 2);
});

test('the port field takes digits from 1 to 65535 only', () => {
  const cases = [
    ['', { port: null }], ['3000', { port: 3000 }], ['65535', { port: 65535 }], ['1', { port: 1 }],
    ['70000', { invalid: true }], ['0', { invalid: true }], ['3a', { invalid: true }], [':3000', { invalid: true }],
    [' 3000', { invalid: true }], ['123456', { invalid: true }],
  ];
  for (const [text, expected] of cases) assert.deepEqual(parseTimelinePort(text), expected, JSON.stringify(text));
});

test('the query: search and event type only in the Events view; since frozen by the caller', () => {
  assert.deepEqual(timelineQuery({ port: 3000, search: '', eventType: '', since: 50, view: 'events' }), { port: 3000, search: '', since: 50 });
  assert.deepEqual(timelineQuery({ port: null, search: 'x', eventType: 'PORT_RELEASED', since: null, view: 'events' }), { search: 'x', eventType: 'PORT_RELEASED' });
  assert.deepEqual(timelineQuery({ port: 5, search: 'x', eventType: 'PORT_RELEASED', since: null, view: 'sessions' }), { port: 5 });
  const now = Date.UTC(2026, 0, 2, 12, 0, 0);
  assert.equal(timelineSince('3600', now), now / 1000 - 3600);
  assert.equal(timelineSince('all', now), null);
  const midnight = new Date(now);
  midnight.setHours(0, 0, 0, 0);
  assert.equal(timelineSince('today', now), midnight.getTime() / 1000);
});

test('the storage footer and the configuration change', () => {
  const cases = [
    [{ databaseBytes: 0, config: { retentionDays: 1 } }, '24 hours retained · Local only'],
    [{ databaseBytes: 1572864, config: { retentionDays: 0 } }, '1.50 MB on disk · Retained forever · Local only'],
    [{ databaseBytes: 1048576, config: { retentionDays: 30 } }, '1.00 MB on disk · 30 days retained · Local only'],
  ];
  for (const [page, text] of cases) assert.equal(storageText(page), text);
  const config = { enabled: false, retentionDays: 7, reclaimWindowSeconds: 900, reclaimThreshold: 4 };
  assert.deepEqual(changedConfig(config, 'retentionDays', 0), { enabled: false, retentionDays: 0, reclaimWindowSeconds: 900, reclaimThreshold: 4 });
  assert.match(CLEAR_HISTORY_TEXT, /command run history/);
});

test('ownership intervals', () => {
  const sessions = [{ id: 's1', startedAt: 900, lastObserved: 5000, endedAt: null, reason: 'started' }];
  const a = owner(10);
  const b = owner(11);
  // A claims, releases certainly (the port is free), B claims, then A returns in a second interval.
  const events = [
    ev(1, { process: a }),
    ev(2, { eventType: 'PORT_RELEASED', previousProcess: a, endpointAvailable: true }),
    ev(3, { process: b }),
    ev(4, { eventType: 'OWNER_CHANGED', previousProcess: b, process: a }),
  ];
  const intervals = ownershipIntervals([...events].reverse(), sessions);
  assert.deepEqual(intervals.map((i) => [i.id, i.owner?.process.pid ?? 'free', i.startedAt, i.endedAt]), [
    ['e4', 10, 1040, 5000],
    ['e3', 11, 1030, 1040],
    ['e2', 'free', 1020, 1030],
    ['e1', 10, 1010, 1020],
  ]);
  assert.equal(intervals[0].endpoint, 'TCP · 127.0.0.1:3000');
  // An uncertain release opens no free interval; a session missing from the page ends the
  // interval at its own start; an uncertain claim is marked.
  const lone = ownershipIntervals([
    ev(2, { eventType: 'PORT_RELEASED', previousProcess: a, uncertain: true, endpointAvailable: true }),
    ev(1, { process: a, sessionId: 'gone', uncertain: true }),
  ], sessions);
  assert.deepEqual(lone.map((i) => [i.startedAt, i.endedAt, i.uncertainStart]), [[1010, 1010, true]]);
  // A release while another owner holds the endpoint opens no free interval.
  const busy = ownershipIntervals([
    ev(1, { process: a }), ev(2, { process: b, address: '127.0.0.1' }),
    ev(3, { eventType: 'PORT_RELEASED', previousProcess: a, endpointAvailable: true }),
  ], sessions);
  assert.equal(busy.filter((i) => i.owner === null).length, 0);
});

test('tree depth: missing parents, cycles and deep chains', () => {
  const m = (pid, parentPid) => ({ identity: { pid, startedAt: 1 }, name: `n${pid}`, parentPid, command: [] });
  assert.deepEqual(treeDepths([m(1, 0), m(2, 1), m(3, 2), m(4, 99), m(5, null)]), [0, 1, 2, 0, 0]);
  assert.deepEqual(treeDepths([m(1, 2), m(2, 1)]), [1, 1], 'a cycle stops at the first pid seen again');
  const chain = Array.from({ length: 12 }, (_, i) => m(i + 1, i));
  assert.deepEqual(treeDepths(chain).slice(7), [7, 8, 8, 8, 8]);
});

test('row texts: uncertain headings, pids, day headings and gap blocks', () => {
  const cases = [
    [{ eventType: 'OWNER_CHANGED', uncertain: true }, 'Owner changed while monitoring was offline'],
    [{ eventType: 'PORT_RELEASED', uncertain: true }, 'No longer present when monitoring resumed'],
    [{ eventType: 'PORT_CLAIMED', uncertain: true }, 'Owner observed when monitoring resumed'],
    [{ eventType: 'PROCESS_RESTARTED', uncertain: false }, 'Process restarted'],
  ];
  for (const [event, heading] of cases) assert.equal(eventHeading(event), heading);
  assert.equal(pidText(ev(1, { process: owner(5), previousProcess: { process: {} } })), 'PID ? → 5');
  assert.equal(pidText(ev(1, { previousProcess: owner(7) })), 'PID 7');
  assert.equal(pidText(ev(1)), 'PID unavailable');

  const day = 86400;
  const sessions = [{ id: 's2', startedAt: 3 * day, lastObserved: 3 * day + 60 }];
  const items = eventItems([
    ev(3, { timestamp: 3 * day + 10, sessionId: 's2' }),
    ev(2, { timestamp: 3 * day + 5, sessionId: 's2' }),
    ev(1, { timestamp: 1 * day, sessionId: 's1' }),
  ], sessions, 'en-GB');
  assert.deepEqual(items.map((item) => item.kind), ['day', 'event', 'event', 'day', 'gap', 'event']);
  assert.match(items[4].text, /^After the last retained observation until .+\. Changes in this interval have no exact time\.$/);
});

/** A backend whose answers the test releases one by one. */
function slowBackend() {
  const sent = [];
  return {
    sent,
    request(query) {
      let resolve;
      const promise = new Promise((r) => { resolve = r; });
      sent.push({ query, resolve });
      return promise;
    },
  };
}

test('the search rule: one query per pause, one in flight, stale answers dropped', async () => {
  const timers = manualTimers();
  const backend = slowBackend();
  const states = [];
  const poll = createTimelinePoll({ request: backend.request, apply: (s) => states.push(s), timers, scrolledDown: () => false });
  poll.show({ port: 3000, search: '' });
  assert.equal(backend.sent.length, 1, 'the first query goes at once');
  backend.sent[0].resolve(pageOf([ev(1)]));
  await tick();
  assert.deepEqual(ids(poll.state.page), ['e1']);

  // Five keystrokes within 300 ms, then the pause: one query.
  for (const search of ['p', 'pi', 'pid', 'pid ', 'pid 4']) {
    poll.show({ port: 3000, search });
    timers.advance(50);
  }
  assert.equal(backend.sent.length, 1);
  assert.equal(poll.state.loading, true, 'searching shows at once');
  timers.advance(300);
  assert.equal(backend.sent.length, 2);
  assert.equal(backend.sent[1].query.search, 'pid 4');

  // While it is outstanding nothing is sent: polls, a refresh, more, a new query.
  timers.advance(6000);
  await poll.refresh();
  poll.show({ port: 3000, search: 'pid 48' });
  timers.advance(400);
  poll.show({ port: 3000, search: 'pid 482' });
  timers.advance(400);
  assert.equal(backend.sent.length, 2);

  // Its late answer is dropped, then only the newest query follows.
  backend.sent[1].resolve(pageOf([ev(9)]));
  await tick();
  assert.equal(poll.state.page, null);
  assert.equal(backend.sent.length, 3);
  assert.equal(backend.sent[2].query.search, 'pid 482');
  backend.sent[2].resolve(pageOf([ev(4)]));
  await tick();
  assert.deepEqual(ids(poll.state.page), ['e4']);
  assert.equal(poll.state.loading, false);
  poll.stop();
  assert.equal(timers.active, 0);
});

test('a poll answered with the last answer object (its text unchanged) draws nothing', async () => {
  const timers = manualTimers();
  const backend = slowBackend();
  const states = [];
  const poll = createTimelinePoll({ request: backend.request, apply: (s) => states.push(s), timers, scrolledDown: () => false });
  const answer = pageOf([ev(1)]);
  poll.show({ port: 3000, search: '' });
  backend.sent[0].resolve(answer);
  await tick();
  const shown = poll.state.page;
  const drawn = states.filter((s) => !s.loading).length;
  timers.advance(2000);
  backend.sent[1].resolve(answer);
  await tick();
  assert.equal(poll.state.page, shown);
  assert.equal(states.filter((s) => !s.loading).length, drawn + 1, 'only the end of loading is drawn');
  assert.ok(states.slice(-2).every((s) => s.page === shown));
  timers.advance(2000);
  backend.sent[2].resolve(pageOf([ev(2), ev(1)]));
  await tick();
  assert.deepEqual(ids(poll.state.page), ['e2', 'e1'], 'a new text is merged');
  poll.stop();
});

test('the hook: pending behind the scroll, more, a null answer, a port change without a pause', async () => {
  const timers = manualTimers();
  const backend = slowBackend();
  let down = false;
  const poll = createTimelinePoll({ request: backend.request, apply: () => {}, timers, scrolledDown: () => down });
  poll.show({ port: 3000, search: '' });
  backend.sent[0].resolve(pageOf([ev(2), ev(1)], 1));
  await tick();

  down = true;
  timers.advance(2000);
  backend.sent[1].resolve(pageOf([ev(3), ev(2)], 2));
  await tick();
  assert.deepEqual(ids(poll.state.page), ['e2', 'e1'], 'scrolled down: the list stays');
  assert.deepEqual(ids(poll.state.pending), ['e3', 'e2', 'e1']);
  poll.showPending();
  assert.deepEqual(ids(poll.state.page), ['e3', 'e2', 'e1']);
  assert.equal(poll.state.pending, null);

  const older = poll.more();
  assert.equal(backend.sent[2].query.before, 1);
  backend.sent[2].resolve(pageOf([ev(0)], null));
  await older;
  assert.deepEqual(ids(poll.state.page), ['e3', 'e2', 'e1', 'e0']);

  timers.advance(2000);
  backend.sent[3].resolve(null);
  await tick();
  assert.equal(poll.state.error, 'Error: History database did not return a response.');
  assert.equal(poll.state.page.events.length, 4, 'the shown page stays');

  poll.show({ port: 4000, search: '' });
  assert.equal(backend.sent.length, 5, 'a port change goes without a pause');
  assert.equal(poll.state.page, null);
  assert.equal(poll.state.error, null);
  poll.stop();
});
