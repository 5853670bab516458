// The run-history and recovery-status stores over hand-driven timers.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { act, flush, html } from './dom.js';
import { render } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { createHistoryPoll, keepUnchanged, useRunHistory } from '../src/state/run-history.js';
import { createStatusPoll } from '../src/state/recovery-status.js';
import { historyQuery } from '../src/logic/recovery.js';
import { manualTimers } from './fixtures.js';

const tick = () => new Promise((resolve) => setImmediate(resolve));
const ctx = (id) => ({ id, fingerprint: id, command: 'npm run dev', workingDirectory: '/w', recoverable: true });
const page = (ids, storageError = null) => ({
  commands: ids.map((id) => ({ launchContext: ctx(id), latestRun: { id: `run-${id}`, startedAt: 1 }, runCount: 1, typicalPorts: [], pinnedPorts: [], active: false })),
  runs: ids.map((id) => ({ id: `run-${id}`, fingerprint: id, startedAt: 1 })),
  storageError,
});

test('the poll: at once, then every 2.5 s; the newest answer wins; since is taken as each request is sent', async () => {
  const timers = manualTimers();
  const sent = [];
  const answers = [];
  let clock = 1_000_000_000;
  const poll = createHistoryPoll({
    timers,
    request: (query) => new Promise((resolve, reject) => { sent.push(query); answers.push({ resolve, reject }); }),
    apply: (change) => applied.push(change),
  });
  const applied = [];
  const build = () => historyQuery({ range: '86400', limit: 500 }, clock);
  poll.show('k1', build);
  assert.deepEqual(applied, [{ loading: true }]);
  assert.equal(sent.length, 1);
  clock += 3000;
  timers.advance(2500);
  assert.equal(sent.length, 2);
  assert.equal(sent[1].since - sent[0].since, 3, 'since slides with the clock');
  // The same key again (a re-render) keeps the timer and its cadence.
  timers.advance(2000);
  poll.show('k1', build);
  timers.advance(500);
  assert.equal(sent.length, 3, 'a re-render 2 s in does not restart the 2.5 s cadence');
  // An older answer arriving after a newer one is dropped.
  answers[2].resolve(page(['new']));
  answers[1].resolve(page(['old']));
  answers[0].reject(new Error('stale'));
  await tick();
  assert.deepEqual(applied.slice(1).map((change) => change.page?.commands[0].launchContext.id ?? change.error), ['new']);
  // A new key restarts at once; stop drops what is under way.
  poll.show('k2', build);
  assert.equal(sent.length, 4);
  poll.stop();
  answers[3].resolve(page(['late']));
  await tick();
  assert.equal(applied.filter((change) => change.page).length, 1);
  assert.equal(timers.active, 0);
});

test('the same answer object again (its text unchanged) is not applied; after a failure it is', async () => {
  const timers = manualTimers();
  const kept = page(['a']);
  const answers = [kept, kept, new Error('Run history unavailable'), kept, page(['a'])];
  const applied = [];
  const poll = createHistoryPoll({
    timers,
    request: async () => { const next = answers.shift(); if (next instanceof Error) throw next; return next; },
    apply: (change) => applied.push(change),
  });
  poll.show('k', () => ({}));
  for (let round = 0; round < 4; round += 1) {
    await tick();
    timers.advance(2500);
  }
  await tick();
  assert.deepEqual(applied.map((change) => (change.loading ? 'loading' : change.error ?? (change.page === kept ? 'kept' : 'parsed'))),
    ['loading', 'kept', 'Run history unavailable', 'kept', 'parsed']);
  poll.stop();
});

test('an unchanged page keeps every record and the page itself; a changed command is the only new record', () => {
  const first = page(['a', 'b']);
  const same = keepUnchanged(first, page(['a', 'b']));
  assert.equal(same, first);
  const changed = page(['a', 'b']);
  changed.commands[1].runCount = 2;
  const next = keepUnchanged(first, changed);
  assert.notEqual(next, first);
  assert.equal(next.commands[0], first.commands[0]);
  assert.notEqual(next.commands[1], first.commands[1]);
  assert.equal(next.runs, first.runs);
});

test('the hook: re-renders every 2 s never restart the poll, errors keep the last page', async () => {
  const timers = manualTimers();
  const sent = [];
  let reply = () => Promise.resolve(page(['a']));
  const recovery = { history: (query) => { sent.push(query); return reply(); } };
  const seen = [];
  function Probe() {
    const [n, setN] = useState(0);
    useEffect(() => {
      const id = timers.setInterval(() => setN((v) => v + 1), 2000);
      return () => timers.clearInterval(id);
    }, []);
    const history = useRunHistory(recovery, { search: '', state: '', range: '2592000', limit: 500 }, { timers });
    seen.push(history);
    return html`<p data-n=${n}>${history.commands.length}</p>`;
  }
  const root = document.createElement('div');
  document.body.append(root);
  await act(() => render(html`<${Probe} />`, root));
  await flush();
  assert.equal(sent.length, 1);
  const settled = seen.at(-1);
  assert.equal(settled.commands.length, 1);
  for (let i = 0; i < 8; i += 1) {
    await act(() => timers.advance(1000));
    await flush();
  }
  assert.equal(sent.length, 1 + Math.floor(8000 / 2500), 'one request per 2.5 s over 8 s of re-renders every 2 s');
  assert.equal(seen.at(-1), settled, 'unchanged pages hand out the same store object');
  reply = () => Promise.reject(new Error('Run history unavailable'));
  await act(() => timers.advance(2500));
  await flush();
  assert.equal(seen.at(-1).error, 'Run history unavailable');
  assert.equal(seen.at(-1).commands, settled.commands, 'a rejection keeps the last page');
  await act(() => render(null, root));
  assert.equal(timers.active, 0, 'leaving the screen stops the poll');
  root.remove();
});

test('the status poll: at once and every 700 ms, rejections ignored, answers after a change of id dropped', async () => {
  const timers = manualTimers();
  const asked = [];
  const applied = [];
  const pending = [];
  const poll = createStatusPoll({
    timers,
    request: (id) => new Promise((resolve, reject) => { asked.push(id); pending.push({ resolve, reject }); }),
    apply: (status) => applied.push(status),
  });
  poll.watch('ctx');
  await tick();
  assert.deepEqual(asked, ['ctx']);
  timers.advance(700);
  await tick();
  assert.equal(asked.length, 1, 'no second request while the first is unanswered');
  pending[0].reject(new Error('nope'));
  await tick();
  timers.advance(700);
  await tick();
  assert.equal(asked.length, 2);
  pending[1].resolve({ message: 'Relaunching…' });
  await tick();
  assert.deepEqual(applied, [{ message: 'Relaunching…' }]);
  timers.advance(700);
  await tick();
  poll.watch('other');
  pending[2].resolve({ message: 'late' });
  await tick();
  assert.deepEqual(applied, [{ message: 'Relaunching…' }]);
  assert.equal(asked.at(-1), 'other');
  poll.stop();
  assert.equal(timers.active, 0);
});
