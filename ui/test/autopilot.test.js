// The autopilot's page rules (approval, the command display, the card by status, the banner and
// the count), its controller on manual timers, and the port-history lookups shared by port.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  actionRequest, approvedArgs, bannerView, cardState, commandDisplay, createAutopilotController, needsAcknowledgement,
  needsApproval, reconcileSnapshot, sidebarCount,
} from '../src/logic/autopilot.js';
import { createPortLookups } from '../src/state/port-lookups.js';
import { manualTimers, memoryStorage } from './fixtures.js';
import { conflict, snapshot } from './autopilot-fixtures.js';

const settle = async () => {
  for (let i = 0; i < 20; i += 1) await Promise.resolve();
};

test('approval and acknowledgement over action × risk; the target is always the alternative, ignore sends nothing', () => {
  // [action, risk, dialog, tick box]
  const table = [
    ['kill_retry', 'LOW', false, false],
    ['kill_retry', 'MEDIUM', true, false],
    ['kill_retry', 'HIGH', true, true],
    ['kill_retry', 'BLOCKED', true, false],
    ['force_retry', 'LOW', true, true],
    ['force_retry', 'MEDIUM', true, true],
    ['restart_owner', 'LOW', true, false],
    ['restart_owner', 'MEDIUM', true, false],
    ['restart_owner', 'HIGH', true, true],
    ['alternate', 'HIGH', false, true],
    ['retry', 'HIGH', false, true],
    ['retry', 'MEDIUM', false, false],
    ['ignore', 'HIGH', false, true],
  ];
  for (const [action, risk, dialog, tick] of table) {
    assert.equal(needsApproval(action, risk), dialog, `${action} ${risk} dialog`);
    // The tick box only matters inside the dialog; the rule itself is the risk's or the forced stop's.
    assert.equal(needsAcknowledgement(action, risk), tick, `${action} ${risk} tick box`);
    const c = conflict({ port: 3000, safety: { risk } });
    const request = actionRequest(c, action);
    assert.equal(request.dialog, dialog && action !== 'ignore', `${action} ${risk} request`);
    if (!request.dialog) assert.deepEqual(request.args, action === 'ignore' ? [c.id, 'ignore', false, null] : [c.id, action, false, 3001]);
    else assert.deepEqual(approvedArgs(c, action), [c.id, action, true, 3001]);
  }
  const lonely = conflict({ alternative: null, safety: { risk: 'LOW' } });
  assert.deepEqual(actionRequest(lonely, 'kill_retry').args, [lonely.id, 'kill_retry', false, null]);
});

test('the command display quotes only what a shell would read differently', () => {
  const table = [
    [['make', 'dev'], 'make dev'],
    [['echo', "it's"], `echo 'it'"'"'s'`],
    [['run', ''], "run ''"],
    [['node', '--port=5173', 'user@host:/a_b/c.d'], 'node --port=5173 user@host:/a_b/c.d'],
    [['npm', 'run', 'dev server'], "npm run 'dev server'"],
    [['grep', '$HOME', 'a*b', 'ü'], "grep '$HOME' 'a*b' 'ü'"],
    [["'"], `''"'"''`],
    [[], ''],
    [null, ''],
  ];
  for (const [args, shown] of table) assert.equal(commandDisplay(args), shown, JSON.stringify(args));
});

test('a card reads by its status: label, heading, actions, progress, the force note and the owner\'s uptime', () => {
  // [status, fields, label, heading, actionable, progress, force]; the owner's uptime shows while actionable or in progress
  const table = [
    ['detected', {}, 'PORT CONFLICT', 'Port 3000 is already occupied', true, false, false],
    ['resolving', {}, 'RECOVERY IN PROGRESS', 'Checking recovery for port 3000', false, true, false],
    ['force_required', {}, 'PORT CONFLICT', 'Port 3000 is already occupied', true, false, true],
    ['starting', { recoveryPort: 3001 }, 'RECOVERY IN PROGRESS', 'Waiting for port 3001', false, true, false],
    ['starting', {}, 'RECOVERY IN PROGRESS', 'Waiting for port 3000', false, true, false],
    ['resolved', { recoveryAction: 'restart_owner', recoveryPort: 3000 }, 'RECOVERY VERIFIED', 'Owner restarted on port 3000', false, false, false],
    ['resolved', { recoveryAction: 'alternate', recoveryPort: 3001 }, 'RECOVERY VERIFIED', 'Back to building on port 3001', false, false, false],
    ['resolved', { recoveryAction: 'kill_retry' }, 'RECOVERY VERIFIED', 'Back to building on port 3000', false, false, false],
    ['failed', {}, 'PORT CONFLICT', 'Recovery needs attention', true, false, false],
    ['unverified', {}, 'PORT CONFLICT', 'Command running; port unverified', false, false, false],
    ['ignored', {}, 'PORT CONFLICT', 'Port 3000 is already occupied', false, false, false],
    ['expired', {}, 'PORT CONFLICT', 'Captured command expired', false, false, false],
  ];
  for (const [status, fields, label, heading, actionable, progress, force] of table) {
    const ownerUptime = actionable || progress;
    assert.deepEqual(cardState(conflict({ port: 3000, status, ...fields })), { label, heading, actionable, progress, force, ownerUptime }, `${status} ${JSON.stringify(fields)}`);
  }
});

test('the banner shows the first conflict in a banner status and counts them; the sidebar counts the actionable', () => {
  const owned = (fields) => conflict({ ...fields, project: fields.project ?? 'web' });
  const table = [
    // [conflicts, banner heading, banner detail, sidebar count]
    [[], null, null, 0],
    [[owned({ status: 'resolved' })], null, null, 0],
    [[owned({ status: 'ignored' }), owned({ status: 'expired', port: 4000 })], null, null, 0],
    [[owned({ status: 'detected', port: 3000 })], 'Port 3000 is blocking web', 'web · PID 4242', 1],
    [[owned({ status: 'resolved', port: 1 }), owned({ status: 'starting', port: 3000, project: 'api' }), owned({ status: 'detected', port: 4000 })],
      'Port 3000 is blocking api', 'web · PID 4242 · 2 conflicts to review', 1],
    [[owned({ status: 'failed', project: 'api' }), owned({ status: 'unverified', port: 9 }), owned({ status: 'force_required', port: 10 })],
      'Recovery for api needs attention', 'web · PID 4242 · 3 conflicts to review', 2],
    [[owned({ status: 'unverified' })], 'Recovery for web needs attention', 'web · PID 4242', 0],
    [[owned({ status: 'detected', safety: { project: null } })], 'Port 5173 is blocking web', 'node · PID 4242', 1],
    [[owned({ status: 'detected', owner: null, safety: { project: null } })], 'Port 5173 is blocking web', 'Owner unverified', 1],
  ];
  for (const [conflicts, heading, detail, count] of table) {
    const view = bannerView(snapshot(conflicts));
    assert.deepEqual(view && { heading: view.heading, detail: view.detail }, heading && { heading, detail }, JSON.stringify(conflicts.map((c) => c.status)));
    assert.equal(sidebarCount(snapshot(conflicts)), count);
  }
  assert.equal(bannerView(null), null);
  assert.equal(sidebarCount(null), 0);
});

test('an unchanged snapshot is the previous one; a changed conflict alone is new', () => {
  const first = snapshot([conflict({ port: 3000 }), conflict({ port: 4000 })]);
  const same = JSON.parse(JSON.stringify(first));
  assert.equal(reconcileSnapshot(first, same), first);
  const moved = JSON.parse(JSON.stringify(first));
  moved.conflicts[1].status = 'resolving';
  const next = reconcileSnapshot(first, moved);
  assert.notEqual(next, first);
  assert.equal(next.conflicts[0], first.conflicts[0]);
  assert.notEqual(next.conflicts[1], first.conflicts[1]);
  const disabled = reconcileSnapshot(first, { ...same, enabled: false });
  assert.equal(disabled.enabled, false);
  assert.equal(disabled.conflicts, first.conflicts);
});

/** A backend whose answers the test holds: each call waits until the test settles it. */
function heldBackend() {
  const calls = [];
  const waiting = [];
  const call = (name) => (...args) => new Promise((resolve, reject) => {
    calls.push([name, ...args]);
    waiting.push({ name, resolve, reject });
  });
  return {
    calls,
    names: () => calls.map(([name]) => name),
    answer(name, value) {
      const at = waiting.findIndex((w) => w.name === name);
      assert.ok(at >= 0, `no ${name} waiting (${waiting.map((w) => w.name)})`);
      const [held] = waiting.splice(at, 1);
      if (value instanceof Error) held.reject(value);
      else held.resolve(value);
    },
    waiting: () => waiting.map((w) => w.name),
    autopilotSnapshot: call('snapshot'),
    autopilotEnable: call('enable'),
    autopilotAction: call('action'),
    autopilotSimulate: call('simulate'),
  };
}

function controllerWith({ stored, inWindow = true, storage = memoryStorage(stored === undefined ? {} : { 'kv-autopilot-opt-in': stored }) } = {}) {
  const backend = heldBackend();
  const timers = manualTimers();
  const scans = [];
  const controller = createAutopilotController({ backend, storage, inWindow, refreshScan: () => scans.push(1), timers });
  return { backend, timers, scans, controller, storage };
}

test('start: a stored "true" enables the engine before the first poll; "false", absent or the preview leave it', async () => {
  const table = [
    [{ stored: 'true' }, ['enable', 'snapshot']],
    [{ stored: 'false' }, ['snapshot']],
    [{}, ['snapshot']],
    [{ stored: 'TRUE' }, ['snapshot']],
    [{ stored: 'true', inWindow: false }, ['snapshot']],
  ];
  for (const [options, expected] of table) {
    const { backend, controller } = controllerWith(options);
    controller.start();
    await settle();
    if (expected[0] === 'enable') {
      assert.deepEqual(backend.names(), ['enable'], 'nothing polls before the engine answers');
      assert.deepEqual(backend.calls[0], ['enable', true]);
      backend.answer('enable', null);
      await settle();
    }
    assert.deepEqual(backend.names(), expected, JSON.stringify(options));
    controller.stop();
  }

  // A refused enable and an unreadable storage are errors; polling starts either way.
  const refused = controllerWith({ stored: 'true' });
  refused.controller.start();
  await settle();
  refused.backend.answer('enable', new Error('Shell integration is unavailable. See the connection status in Autopilot.'));
  await settle();
  assert.equal(refused.controller.getState().error, 'Shell integration is unavailable. See the connection status in Autopilot.');
  assert.deepEqual(refused.backend.waiting(), ['snapshot']);
  refused.controller.stop();
  const unreadable = controllerWith({ storage: memoryStorage({}, { refuseReads: true }) });
  unreadable.controller.start();
  await settle();
  assert.equal(unreadable.controller.getState().error, 'Error: SecurityError');
  assert.deepEqual(unreadable.backend.waiting(), ['snapshot']);
  unreadable.controller.stop();
});

test('polling: 1 s after each answer or failure; a failure keeps the snapshot, a later answer keeps the error', async () => {
  const { backend, timers, controller } = controllerWith();
  const seen = [];
  controller.subscribe((state) => seen.push(state));
  controller.start();
  await settle();
  const first = snapshot([conflict()]);
  backend.answer('snapshot', first);
  await settle();
  assert.equal(controller.getState().snapshot, first);
  timers.advance(999);
  await settle();
  assert.deepEqual(backend.waiting(), [], 'no poll before the second is up');
  timers.advance(1);
  await settle();
  assert.deepEqual(backend.waiting(), ['snapshot']);
  // While an answer is outstanding nothing else is asked, however long it takes.
  timers.advance(10_000);
  await settle();
  assert.deepEqual(backend.waiting(), ['snapshot']);
  backend.answer('snapshot', new Error('Autopilot unavailable'));
  await settle();
  assert.deepEqual(controller.getState(), { snapshot: first, error: 'Autopilot unavailable', busy: false });
  timers.advance(1000);
  await settle();
  const count = seen.length;
  backend.answer('snapshot', JSON.parse(JSON.stringify(first)));
  await settle();
  assert.equal(controller.getState().error, 'Autopilot unavailable', 'a good poll leaves the error up');
  assert.equal(controller.getState().snapshot, first, 'an unchanged answer keeps the snapshot');
  assert.equal(seen.length, count, 'an unchanged answer tells no one');
  controller.clearError();
  assert.equal(controller.getState().error, null);
  controller.stop();
  timers.advance(5000);
  await settle();
  assert.equal(backend.calls.length, 3, 'nothing after stop');
});

test('polling: the answer object handed back again is not compared; a change deep in one conflict still shows', async () => {
  const { backend, timers, controller } = controllerWith();
  const seen = [];
  controller.subscribe((state) => seen.push(state.snapshot));
  controller.start();
  const poll = async (answer) => {
    await settle();
    backend.answer('snapshot', answer);
    await settle();
    timers.advance(1000);
  };
  const first = snapshot([conflict({ id: 'c1' }), conflict({ id: 'c2', port: 5180 })]);
  const moved = JSON.parse(JSON.stringify(first));
  moved.conflicts[1].owner.command[1] = 'vite --port 5181';
  await poll(first);
  await poll(first);
  assert.deepEqual(seen, [first], 'the same object again tells no one');
  await poll(moved);
  const changed = controller.getState().snapshot;
  assert.equal(seen.length, 2);
  assert.equal(changed.conflicts[0], first.conflicts[0], 'the unchanged conflict keeps its object');
  assert.equal(changed.conflicts[1].owner.command[1], 'vite --port 5181');
  await poll(moved);
  assert.equal(seen.length, 2);
  // Back to the earlier answer's object: not the last one, so it is compared and seen.
  await poll(first);
  assert.equal(seen.length, 3);
  assert.equal(controller.getState().snapshot.conflicts[1].owner.command[1], 'vite');
  controller.stop();
});

test('run: busy from the first moment, a second action or switch dropped, the scan refreshed on success, a snapshot after', async () => {
  const { backend, timers, scans, controller } = controllerWith();
  controller.start();
  await settle();
  backend.answer('snapshot', snapshot([conflict()]));
  await settle();
  controller.run('c1', 'kill_retry', false, 5174);
  assert.equal(controller.getState().busy, true);
  controller.run('c1', 'ignore');
  controller.toggle(false);
  await settle();
  assert.deepEqual(backend.calls.filter(([n]) => n !== 'snapshot'), [['action', 'c1', 'kill_retry', false, 5174]]);
  // Polling goes on while the action runs.
  timers.advance(1000);
  await settle();
  backend.answer('snapshot', snapshot([conflict({ status: 'resolving' })]));
  await settle();
  assert.equal(controller.getState().snapshot.conflicts[0].status, 'resolving');
  backend.answer('action', null);
  await settle();
  assert.deepEqual(scans, [1]);
  assert.equal(controller.getState().busy, true, 'busy until the snapshot after the action');
  backend.answer('snapshot', snapshot([conflict({ status: 'resolved' })]));
  await settle();
  assert.equal(controller.getState().busy, false);
  assert.equal(controller.getState().snapshot.conflicts[0].status, 'resolved');

  // A rejected action: its text, no scan, the snapshot all the same; the next action clears the text.
  controller.run('c1', 'retry', false, 5174);
  await settle();
  backend.answer('action', new Error('Conflict no longer exists. Run the command again.'));
  await settle();
  assert.equal(controller.getState().error, 'Conflict no longer exists. Run the command again.');
  assert.deepEqual(scans, [1]);
  backend.answer('snapshot', new Error('Autopilot unavailable'));
  await settle();
  assert.deepEqual([controller.getState().busy, controller.getState().error], [false, 'Autopilot unavailable']);
  controller.run('c1', 'ignore');
  assert.equal(controller.getState().error, null);
  controller.stop();
});

test('toggle: the opt-in is stored only when the engine agreed, and never in the preview', async () => {
  const { backend, controller, storage } = controllerWith({ stored: 'false' });
  controller.start();
  await settle();
  controller.toggle(true);
  assert.equal(controller.getState().busy, true);
  controller.run('c1', 'ignore');
  await settle();
  assert.deepEqual(backend.calls.filter(([n]) => n !== 'snapshot'), [['enable', true]], 'an action during the switch is dropped');
  backend.answer('enable', new Error('Wait for the current recovery to finish before changing Autopilot.'));
  await settle();
  assert.equal(storage.getItem('kv-autopilot-opt-in'), 'false', 'a refused switch leaves the opt-in');
  assert.equal(controller.getState().error, 'Wait for the current recovery to finish before changing Autopilot.');
  assert.ok(backend.waiting().includes('snapshot'), 'the snapshot is refreshed after a refused switch too');
  for (const name of backend.waiting()) backend.answer(name, snapshot([]));
  await settle();
  assert.equal(controller.getState().busy, false);

  controller.toggle(true);
  await settle();
  backend.answer('enable', null);
  await settle();
  assert.equal(storage.getItem('kv-autopilot-opt-in'), 'true');
  assert.equal(controller.getState().error, null);
  controller.stop();

  const preview = controllerWith({ inWindow: false });
  preview.controller.start();
  await settle();
  preview.controller.toggle(true);
  await settle();
  preview.backend.answer('enable', null);
  await settle();
  assert.equal(preview.storage.getItem('kv-autopilot-opt-in'), null);
  // A simulation is not held back by a running switch and clears the error first.
  preview.controller.simulate('dev');
  await settle();
  assert.deepEqual(preview.backend.calls.at(-1), ['simulate', 'dev']);
  preview.backend.answer('simulate', new Error('Error: The simulated engine is busy.'));
  await settle();
  assert.equal(preview.controller.getState().error, 'Error: The simulated engine is busy.');
  preview.controller.stop();
});

test('three cards on two ports make two lookups per 2 s; a port no longer shown stops its lookup', async () => {
  const timers = manualTimers();
  const asked = [];
  let changes = 0;
  const recurring = { port: 3000, count: 3, persistentAncestor: null };
  const lookups = createPortLookups({
    request: async (query) => {
      asked.push(query);
      return { events: [], sessions: [], recurring: query.port === 3000 ? [recurring] : [], nextCursor: null, error: null };
    },
    onChange: () => { changes += 1; },
    timers,
  });
  lookups.setPorts([3000, 4000, 3000]);
  await settle();
  assert.deepEqual(asked, [{ port: 3000, limit: 1 }, { port: 4000, limit: 1 }]);
  assert.deepEqual(lookups.recurring(3000), recurring);
  assert.equal(lookups.recurring(4000), null);
  assert.equal(changes, 1, 'only the port whose element changed');
  for (let second = 2; second <= 10; second += 2) {
    timers.advance(2000);
    await settle();
  }
  assert.equal(asked.length, 2 + 2 * 5);
  assert.equal(changes, 1, 'unchanged answers change nothing');
  lookups.setPorts([4000]);
  asked.length = 0;
  for (let second = 2; second <= 4; second += 2) {
    timers.advance(2000);
    await settle();
  }
  assert.deepEqual(asked, [{ port: 4000, limit: 1 }, { port: 4000, limit: 1 }]);
  lookups.stop();
  timers.advance(4000);
  await settle();
  assert.equal(asked.length, 2);
  assert.equal(timers.active, 0);
});
