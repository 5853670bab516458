// The preview's simulated conflict engine: the three sample conflicts, the refusals in their
// order, and the action ladder with its waits, on mocked timers.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createSimulatedAutopilot, needsApproval } from '../src/backend/preview-autopilot.js';
import { sampleEntries } from '../src/backend/preview-samples.js';

const NOW = 1_800_000_000;

function engine(entries = sampleEntries(NOW)) {
  return createSimulatedAutopilot({ now: () => NOW, entries: () => entries });
}

const conflictOf = (autopilot) => autopilot.snapshot().conflicts[0];
const settle = () => new Promise((resolve) => setImmediate(resolve));

async function advance(t, ms) {
  t.mock.timers.tick(ms);
  await settle();
  await settle();
}

test('before any simulation: off, supported, no conflicts', () => {
  assert.deepEqual(engine().snapshot(), {
    enabled: false, supported: true, connectionError: null,
    setupCommand: '# Open the desktop app to copy setup for your bash or zsh session.', conflicts: [],
  });
});

test('each scenario puts one sample conflict in place', async (t) => {
  const cases = [
    { scenario: 'dev', port: 5173, risk: 'MEDIUM', category: 'DEV_SERVER', alternative: 5174, project: 'atlas-web', ownerCwd: '/home/developer/Code/atlas-web', stale: true, reasons: 3 },
    { scenario: 'unresponsive', port: 5173, risk: 'MEDIUM', category: 'DEV_SERVER', alternative: 5174, project: 'atlas-web', ownerCwd: '/home/developer/Code/atlas-web', stale: true, reasons: 3 },
    { scenario: 'database', port: 5432, risk: 'HIGH', category: 'INFRASTRUCTURE', alternative: null, project: null, ownerCwd: '/var/lib/postgresql/15/main', stale: false, reasons: 1 },
  ];
  for (const c of cases) {
    await t.test(c.scenario, () => {
      const autopilot = engine();
      autopilot.simulate(c.scenario);
      const snapshot = autopilot.snapshot();
      assert.equal(snapshot.enabled, true);
      assert.equal(snapshot.conflicts.length, 1);
      const conflict = snapshot.conflicts[0];
      assert.deepEqual([conflict.id, conflict.port, conflict.status, conflict.alternative], ['preview-conflict', c.port, 'detected', c.alternative]);
      assert.equal(conflict.message, `new-dashboard could not start because port ${c.port} is already in use.`);
      assert.equal(conflict.evidence, `Error: listen EADDRINUSE: address already in use :::${c.port}`);
      assert.equal(conflict.owner.id, `autopilot-TCP:127.0.0.1:${c.port}:${conflict.owner.pid}`);
      assert.equal(conflict.owner.startedAt, NOW - 11640);
      assert.equal(conflict.owner.cwd, c.ownerCwd);
      assert.deepEqual([conflict.safety.risk, conflict.safety.category, conflict.safety.project, conflict.safety.projectPath], [c.risk, c.category, c.project, c.ownerCwd]);
      assert.deepEqual([conflict.safety.possiblyStale, conflict.safety.reasons.length, conflict.restartOwnerAvailable], [c.stale, c.reasons, false]);
      assert.equal(conflict.expiresAt, NOW + 900);
    });
  }
  const autopilot = engine();
  assert.throws(() => autopilot.simulate('kernel'), { message: 'Error: Unknown preview scenario.' });
  // A second simulation replaces the first conflict.
  autopilot.simulate('dev');
  autopilot.simulate('database');
  assert.deepEqual(autopilot.snapshot().conflicts.map((conflict) => conflict.port), [5432]);
});

test('a snapshot is a copy', () => {
  const autopilot = engine();
  autopilot.simulate('dev');
  conflictOf(autopilot).status = 'resolved';
  assert.equal(conflictOf(autopilot).status, 'detected');
});

test('refusals, tested in order', async (t) => {
  const cases = [
    { name: 'no such conflict', scenario: 'dev', id: 'other', action: 'ignore', approved: true, message: 'This preview conflict no longer exists.' },
    { name: 'kill with MEDIUM risk, unapproved', scenario: 'dev', action: 'kill_retry', approved: false, message: 'Confirmation required.' },
    { name: 'force, unapproved', scenario: 'unresponsive', action: 'force_retry', approved: false, message: 'Confirmation required.' },
    { name: 'restart owner, unapproved', scenario: 'dev', action: 'restart_owner', approved: false, message: 'Confirmation required.' },
    { name: 'restart owner, approved', scenario: 'database', action: 'restart_owner', approved: true, message: 'The owner’s original environment was not captured. Restart cannot be reproduced safely.' },
    { name: 'alternate without an alternative', scenario: 'database', action: 'alternate', approved: false, target: null, message: 'This preview conflict has no alternate port.' },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const autopilot = engine();
      autopilot.simulate(c.scenario);
      await assert.rejects(autopilot.act(c.id ?? 'preview-conflict', c.action, c.approved, c.target ?? null), { message: `Error: ${c.message}` });
      assert.equal(conflictOf(autopilot).status, 'detected', 'a refusal changes nothing');
    });
  }
  assert.deepEqual(
    [['kill_retry', 'LOW'], ['kill_retry', 'MEDIUM'], ['force_retry', 'LOW'], ['restart_owner', 'LOW'], ['alternate', 'HIGH'], ['retry', 'BLOCKED']].map(([action, risk]) => needsApproval(action, risk)),
    [false, true, true, true, false, false],
  );
});

test('unresponsive: Kill & Retry ends in force_required after 350 ms; Force Kill & Retry resolves 350 and 400 ms later', async (t) => {
  t.mock.timers.enable({ apis: ['setTimeout'] });
  const autopilot = engine();
  autopilot.simulate('unresponsive');
  const kill = autopilot.act('preview-conflict', 'kill_retry', true, 5174);
  await settle();
  assert.deepEqual([conflictOf(autopilot).status, conflictOf(autopilot).recoveryAction], ['resolving', 'kill_retry']);
  await advance(t, 349);
  assert.equal(conflictOf(autopilot).status, 'resolving');
  await advance(t, 1);
  assert.equal(await kill, null);
  let conflict = conflictOf(autopilot);
  assert.equal(conflict.status, 'force_required');
  assert.match(conflict.message, /did not release the port after graceful termination/);
  assert.deepEqual(conflict.steps, ['Verified the expected owner and captured command', 'Sent graceful termination; the owner is still listening']);

  const force = autopilot.act('preview-conflict', 'force_retry', true, 5174);
  await settle();
  assert.deepEqual(conflictOf(autopilot).steps, ['Verified the expected owner and captured command']);
  await advance(t, 350);
  assert.deepEqual([conflictOf(autopilot).status, conflictOf(autopilot).message], ['starting', 'Preview: retrying the captured command…']);
  await advance(t, 399);
  assert.equal(conflictOf(autopilot).status, 'starting');
  await advance(t, 1);
  await force;
  conflict = conflictOf(autopilot);
  assert.equal(conflict.status, 'resolved');
  assert.equal(conflict.message, 'Preview: your retried command is listening on port 5173. No real process was affected.');
  assert.deepEqual(conflict.steps, [
    'Verified the expected owner and captured command', 'Confirmed port 5173 is free',
    'Retried the captured command with its original context', 'Verified the new process owns port 5173',
  ]);
  assert.deepEqual([conflict.launchedPid, conflict.recoveryPort, conflict.recoveryAction, conflict.retryCommand], [64001, 5173, 'force_retry', ['npm', 'run', 'dev']]);
  assert.deepEqual([conflict.listener.id, conflict.listener.pid, conflict.listener.port, conflict.listener.cwd, conflict.listener.project], ['preview-recovered', 64001, 5173, '/home/developer/Code/new-dashboard', null]);
  assert.equal(conflict.output, '> npm run dev\nVITE ready\nLocal: http://localhost:5173/');
});

test('the other actions go through the ladder on their port', async (t) => {
  const cases = [
    { name: 'alternate on the dev server', scenario: 'dev', action: 'alternate', approved: false, port: 5174, step: 'Verified alternate port 5174; existing owner left running', retry: ['npm', 'run', 'dev', '--', '--port', '5174'] },
    { name: 'kill on the dev server, approved', scenario: 'dev', action: 'kill_retry', approved: true, port: 5173, step: 'Confirmed port 5173 is free', retry: ['npm', 'run', 'dev'] },
    { name: 'retry without killing the database', scenario: 'database', action: 'retry', approved: false, port: 5432, step: 'Confirmed port 5432 is free', retry: ['npm', 'run', 'dev'] },
  ];
  for (const c of cases) {
    await t.test(c.name, async (tt) => {
      tt.mock.timers.enable({ apis: ['setTimeout'] });
      const autopilot = engine();
      autopilot.simulate(c.scenario);
      const done = autopilot.act('preview-conflict', c.action, c.approved, 5174);
      await advance(tt, 350);
      assert.equal(conflictOf(autopilot).steps[1], c.step);
      await advance(tt, 400);
      await done;
      const conflict = conflictOf(autopilot);
      assert.deepEqual([conflict.status, conflict.recoveryPort, conflict.retryCommand], ['resolved', c.port, c.retry]);
    });
  }
});

test('ignore removes the conflict; a conflict gone during a wait ends the action with a refusal', async (t) => {
  t.mock.timers.enable({ apis: ['setTimeout'] });
  const autopilot = engine();
  autopilot.simulate('dev');
  const kill = autopilot.act('preview-conflict', 'kill_retry', true, 5174);
  await settle();
  assert.equal(await autopilot.act('preview-conflict', 'ignore', false, null), null);
  assert.deepEqual(autopilot.snapshot().conflicts, []);
  const refused = assert.rejects(kill, { message: 'Error: This preview conflict no longer exists.' });
  await advance(t, 350);
  await refused;
});

test('with the owner gone from the sample list the conflict has no owner and its recovery no listener', async (t) => {
  t.mock.timers.enable({ apis: ['setTimeout'] });
  const autopilot = engine(sampleEntries(NOW).filter((entry) => entry.port !== 5173));
  autopilot.simulate('dev');
  assert.deepEqual([conflictOf(autopilot).owner, conflictOf(autopilot).safety.projectPath], [null, null]);
  const retry = autopilot.act('preview-conflict', 'retry', false, 5174);
  await advance(t, 350);
  await advance(t, 400);
  await retry;
  assert.deepEqual([conflictOf(autopilot).status, conflictOf(autopilot).listener], ['resolved', null]);
});
