// The Conflict Autopilot page over a scripted backend: the cards and their actions, the approval
// dialog, the set-up panel, the conflict banner and the sidebar count, and the port histories.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { byText, click, flush, renderApp, until } from './dom.js';
import { entry, memoryStorage } from './fixtures.js';
import { conflict, snapshot } from './autopilot-fixtures.js';

const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

/** Once the page has asked for a snapshot after this call (so it read the current `backend.snapshot`) and drawn it. */
async function nextSnapshot(backend) {
  const asked = () => backend.calls.filter(([cmd]) => cmd === 'autopilot_snapshot').length;
  const before = asked();
  await until(() => asked() > before, 'the page asks for the next snapshot');
  await flush();
}

function autopilotBackend(state) {
  const backend = {
    kind: 'window', platform: 'linux', calls: [], clipboard: [], entries: [], failures: {},
    listen: () => () => {},
    async writeText(text) { backend.clipboard.push(text); },
  };
  const record = (cmd, args) => {
    backend.calls.push([cmd, args]);
    if (backend.failures[cmd]) throw new Error(backend.failures[cmd]);
  };
  Object.assign(backend, {
    snapshot: state,
    recurring: {},
    async scanPorts() { record('scan_ports'); return JSON.parse(JSON.stringify(backend.entries)); },
    async timelineMonitoring() { return null; },
    async projectsSnapshot() { return { projects: backend.projects ?? [], resolving: false, storageError: null }; },
    async projectApplications() { return { editors: [], terminals: [] }; },
    async recoveryHistory() { return { commands: [], runs: [], storageError: null }; },
    async autopilotSnapshot() { record('autopilot_snapshot'); return JSON.parse(JSON.stringify(backend.snapshot)); },
    async autopilotEnable(enabled) { record('autopilot_enable', { enabled }); backend.snapshot = { ...backend.snapshot, enabled }; return null; },
    async autopilotAction(id, action, approved, targetPort) { record('autopilot_action', { id, action, approved, targetPort }); return null; },
    async autopilotSimulate() { throw new Error('unused'); },
    async timelineQuery(query) {
      record('timeline_query', query);
      return { events: [], sessions: [], recurring: backend.recurring[query.port] ?? [], nextCursor: null, error: null };
    },
  });
  return backend;
}

async function openAutopilot(t, backend, stored = {}) {
  const page = await renderApp({ backend, storage: memoryStorage({ 'kv-timeline-migrated': '1', ...stored }) });
  t.after(() => page.unmount());
  await click(byText(page.root, '.nav-item', 'Autopilot'));
  return page;
}
const card = (page, port) => page.$(`[aria-label="Conflict on port ${port}"]`);
const button = (root, text) => [...root.querySelectorAll('button')].find((b) => b.textContent.trim() === text);
const actions = (backend) => backend.calls.filter(([cmd]) => cmd === 'autopilot_action').map(([, args]) => args);

test('cards by risk: LOW runs at once, MEDIUM asks without a tick box, HIGH waits for it, BLOCKED cannot be killed', async (t) => {
  const backend = autopilotBackend(snapshot([
    conflict({ port: 3000, id: 'low' }),
    conflict({ port: 3100, id: 'medium', safety: { risk: 'MEDIUM', reasons: ['Belongs to another project.', 'Seen first now.'], differentProject: true, projectPath: '/home/dev/api' } }),
    conflict({ port: 3200, id: 'high', safety: { risk: 'HIGH', heading: 'Not a recognised development server', reasons: ['Unrecognised.'] } }),
    conflict({ port: 3300, id: 'blocked', alternative: null, safety: { risk: 'BLOCKED', heading: 'Protected process', reasons: ['System process.', 'Owned by root.'] } }),
    conflict({ port: 3400, id: 'nobody', owner: null, safety: { risk: 'BLOCKED', reasons: ['No owner found.'] } }),
  ]));
  const page = await openAutopilot(t, backend);
  assert.equal(page.$$('.conflict-card').length, 5);
  assert.equal(card(page, 3000).querySelector('.conflict-safety').className, 'conflict-safety risk-low');
  assert.match(card(page, 3000).textContent, /Looks like a development server/);

  await click(button(card(page, 3000), 'Kill & Retry'));
  assert.equal(page.$('[aria-label="Confirm conflict recovery"]'), null, 'LOW asks nothing');
  assert.deepEqual(actions(backend), [{ id: 'low', action: 'kill_retry', approved: false, targetPort: 3001 }]);

  await click(button(card(page, 3100), 'Kill & Retry'));
  let dialog = page.$('[aria-label="Confirm conflict recovery"]');
  assert.equal(dialog.querySelector('h2').textContent, 'Stop this project’s process?');
  assert.equal(dialog.querySelector('input[type="checkbox"]'), null);
  assert.match(dialog.textContent, /Belongs to another project\. Seen first now\./);
  assert.match(dialog.textContent, /Owner: \/home\/dev\/api/);
  assert.match(dialog.textContent, /Failed command: npm run dev/);
  await click(button(dialog, 'Confirm Kill & Retry'));
  assert.equal(page.$('[aria-label="Confirm conflict recovery"]'), null);
  assert.deepEqual(actions(backend).at(-1), { id: 'medium', action: 'kill_retry', approved: true, targetPort: 3101 });
  assert.match(card(page, 3100).textContent, /Owner project: \/home\/dev\/api/);

  await click(button(card(page, 3200), 'Kill & Retry'));
  dialog = page.$('[aria-label="Confirm conflict recovery"]');
  const confirm = button(dialog, 'Confirm Kill & Retry');
  assert.equal(confirm.disabled, true);
  await click(dialog.querySelector('input[type="checkbox"]'));
  assert.equal(button(dialog, 'Confirm Kill & Retry').disabled, false);
  await click(button(dialog, 'Cancel'));
  assert.equal(actions(backend).length, 2, 'a cancelled dialog sends nothing');
  // Opened again, the box is cleared.
  await click(button(card(page, 3200), 'Kill & Retry'));
  assert.equal(page.$('[aria-label="Confirm conflict recovery"] input[type="checkbox"]').checked, false);
  await click(button(page.$('[aria-label="Confirm conflict recovery"]'), 'Cancel'));

  const blocked = card(page, 3300);
  const kill = button(blocked, 'Kill & Retry');
  assert.equal(kill.disabled, true);
  assert.equal(kill.title, 'System process. Owned by root.');
  assert.equal(button(blocked, 'Alternate port unavailable').disabled, true);
  assert.equal(button(blocked, 'Owner already stopped? Retry without killing').disabled, false);
  await click(button(blocked, 'Owner already stopped? Retry without killing'));
  assert.deepEqual(actions(backend).at(-1), { id: 'blocked', action: 'retry', approved: false, targetPort: null });
  await click(blocked.querySelector('[aria-label="Ignore conflict on port 3300"]'));
  assert.deepEqual(actions(backend).at(-1), { id: 'blocked', action: 'ignore', approved: false, targetPort: null });

  const nobody = card(page, 3400);
  assert.match(nobody.textContent, /No single identifiable owner\. Nothing will be killed\./);
  assert.equal(button(nobody, 'Inspect').disabled, true);
  assert.match(nobody.textContent, /Observed owner commandUnavailable/);
});

test('force and restart always ask; states without actions; a resolved card offers its new process', async (t) => {
  const backend = autopilotBackend(snapshot([
    conflict({ port: 3000, id: 'stubborn', status: 'force_required', steps: ['Sent SIGTERM to PID 4242.', 'Port still held after 5 s.'] }),
    conflict({ port: 3100, id: 'restartable', restartOwnerAvailable: true, restartOwnerReason: 'Relaunches web from its recorded command.' }),
    conflict({ port: 3200, id: 'busy', status: 'resolving' }),
    conflict({ port: 3300, id: 'done', status: 'resolved', recoveryPort: 3301, recoveryAction: 'alternate', listener: entry({ port: 3301, pid: 5151 }), retryCommand: ['npm', 'run', 'dev', '--', '--port', '3301'], output: 'ready on 3301' }),
  ]));
  const page = await openAutopilot(t, backend);
  const stubborn = card(page, 3000);
  assert.equal(button(stubborn, 'Kill & Retry'), undefined);
  assert.match(stubborn.textContent, /Graceful termination did not free the port\. Force termination will never happen automatically\./);
  assert.equal(stubborn.querySelectorAll('.recovery-steps li').length, 2);
  await click(button(stubborn, 'Force Kill & Retry…'));
  let dialog = page.$('[aria-label="Confirm conflict recovery"]');
  assert.equal(dialog.querySelector('h2').textContent, 'Force stop this owner?');
  assert.ok(dialog.querySelector('input[type="checkbox"]'), 'a forced stop always wants the tick box, LOW too');
  assert.match(dialog.textContent, /A forced stop can discard unsaved work\./);
  await click(dialog.querySelector('input[type="checkbox"]'));
  await click(button(dialog, 'Confirm Force Kill & Retry'));
  assert.deepEqual(actions(backend).at(-1), { id: 'stubborn', action: 'force_retry', approved: true, targetPort: 3001 });

  await click(button(card(page, 3100), 'Restart Owner'));
  dialog = page.$('[aria-label="Confirm conflict recovery"]');
  assert.equal(dialog.querySelector('h2').textContent, 'Restart the owning project?');
  assert.match(dialog.textContent, /Relaunches web from its recorded command\./);
  assert.equal(dialog.querySelector('input[type="checkbox"]'), null);
  await click(button(dialog, 'Confirm Restart Owner'));
  assert.deepEqual(actions(backend).at(-1), { id: 'restartable', action: 'restart_owner', approved: true, targetPort: 3101 });

  const working = card(page, 3200);
  assert.equal(working.querySelector('.conflict-safety'), null);
  assert.equal(working.querySelector('.conflict-actions'), null);
  assert.equal(working.querySelector('[role="status"]').textContent.trim(), 'Checking actual process and socket state…');
  assert.equal(working.querySelector('[aria-label="Ignore conflict on port 3200"]').disabled, true);

  const done = card(page, 3300);
  assert.ok(done.classList.contains('resolved'));
  assert.equal(done.querySelector('h3').textContent, 'Back to building on port 3301');
  assert.match(done.textContent, /PID 5151 · 127\.0\.0\.1:3301/);
  assert.match(done.textContent, /Executed retry command.*npm run dev -- --port 3301/);
  assert.match(done.textContent, /Retry outputready on 3301/);
  await click(button(done, 'Inspect recovered process'));
  assert.ok(page.$('.drawer'), 'the process drawer opens on the new listener');
});

test('the banner on other pages and the sidebar count follow the snapshot; the banner leads to the page', async (t) => {
  const backend = autopilotBackend(snapshot([
    conflict({ port: 3000, id: 'a', project: 'web', safety: { project: 'api' } }),
    conflict({ port: 3100, id: 'b', status: 'starting' }),
    conflict({ port: 3200, id: 'c', status: 'resolved' }),
  ]));
  const page = await renderApp({ backend, storage: memoryStorage({ 'kv-timeline-migrated': '1' }) });
  t.after(() => page.unmount());
  const banner = page.$('.autopilot-banner');
  assert.equal(banner.getAttribute('role'), 'status');
  assert.equal(banner.querySelector('strong').textContent, 'Port 3000 is blocking web');
  assert.equal(banner.querySelector('p').textContent, 'api · PID 4242 · 2 conflicts to review');
  assert.equal(byText(page.root, '.nav-item', 'Autopilot').querySelector('.conflict-count').textContent, '1');

  backend.snapshot = snapshot([conflict({ port: 3200, id: 'c', status: 'resolved' })]);
  await nextSnapshot(backend);
  assert.equal(page.$('.autopilot-banner'), null, 'a resolved conflict alone shows no banner');
  assert.equal(byText(page.root, '.nav-item', 'Autopilot').querySelector('.conflict-count'), null);

  backend.snapshot = snapshot([conflict({ port: 3000, id: 'a', status: 'failed' })]);
  await nextSnapshot(backend);
  assert.equal(page.$('.autopilot-banner strong').textContent, 'Recovery for web needs attention');
  await click(button(page.$('.autopilot-banner'), 'Review conflict'));
  assert.equal(page.$('h1').textContent, 'Conflict Autopilot');
  assert.equal(page.$('.autopilot-banner'), null, 'not on its own page');
  assert.ok(card(page, 3000));
});

test('set-up: the switch stores the opt-in, Copy setup copies the snippet; a connection error disables both', async (t) => {
  const backend = autopilotBackend(snapshot([], { enabled: false }));
  const storage = memoryStorage({ 'kv-timeline-migrated': '1' });
  const page = await renderApp({ backend, storage });
  t.after(() => page.unmount());
  await click(byText(page.root, '.nav-item', 'Autopilot'));
  assert.match(page.$('.autopilot-state').textContent, /Shell capture is off/);
  assert.match(page.$('.autopilot-empty').textContent, /Your next port conflict, handled\./);
  assert.equal(button(page.root, 'Copy setup').disabled, true, 'nothing to copy while capture is off');
  await click(page.$('[aria-label="Enable Conflict Autopilot"]'));
  assert.deepEqual(backend.calls.filter(([cmd]) => cmd === 'autopilot_enable'), [['autopilot_enable', { enabled: true }]]);
  assert.equal(storage.getItem('kv-autopilot-opt-in'), 'true');
  assert.ok(page.$('.autopilot-state').classList.contains('enabled'));
  assert.match(page.$('.autopilot-empty').textContent, /Nothing in your way\./);
  assert.equal(page.$('.setup-command pre').textContent, backend.snapshot.setupCommand);
  await click(button(page.root, 'Copy setup'));
  assert.deepEqual(backend.clipboard, [backend.snapshot.setupCommand]);
  assert.match(page.$('.toast').textContent, /Shell setup copied to clipboard/);

  // A refused switch: its text, dismissable; the opt-in and the switch stay as the engine has them.
  backend.failures.autopilot_enable = 'Wait for the current recovery to finish before changing Autopilot.';
  await click(page.$('[aria-label="Enable Conflict Autopilot"]'));
  assert.equal(storage.getItem('kv-autopilot-opt-in'), 'true');
  assert.equal(page.$('[aria-label="Enable Conflict Autopilot"]').getAttribute('aria-checked'), 'true');
  const alert = page.$$('.autopilot-page [role="alert"]');
  assert.equal(alert.length, 1);
  assert.match(alert[0].textContent, /Wait for the current recovery to finish/);
  await click(page.$('[aria-label="Dismiss Autopilot error"]'));
  assert.equal(page.$$('.autopilot-page [role="alert"]').length, 0);

  backend.snapshot = { ...backend.snapshot, connectionError: 'Another Kelvane instance is handling shell captures. Close it before enabling this instance.' };
  await nextSnapshot(backend);
  const banners = page.$$('.autopilot-page [role="alert"]');
  assert.equal(banners.length, 1);
  assert.match(banners[0].textContent, /Another Kelvane instance/);
  assert.equal(banners[0].querySelector('button'), null, 'the connection error cannot be dismissed');
  assert.equal(page.$('[aria-label="Enable Conflict Autopilot"]').disabled, true);
  assert.equal(button(page.root, 'Copy setup').disabled, true);
});

test('port histories: one lookup per distinct port for the cards, the strip reads the recurring element', async (t) => {
  const backend = autopilotBackend(snapshot([
    conflict({ port: 3000, id: 'a' }), conflict({ port: 3000, id: 'b', status: 'ignored' }), conflict({ port: 4000, id: 'c' }),
  ]));
  // Whole recurring elements: the Port Timeline that "View Port History" opens draws them too.
  const now = Math.floor(Date.now() / 1000);
  const recurring = (port, count, persistentAncestor) => ({
    port, protocol: 'TCP', address: '127.0.0.1', count, firstAt: now - 500, latestAt: now - 40, persistentAncestor, process: null, previousPids: [11, 12],
  });
  backend.recurring = {
    3000: [recurring(3000, 3, { identity: { pid: 40, startedAt: 1 }, name: 'bash', command: ['bash'], parentPid: 1 })],
    4000: [recurring(4000, 4, null)],
  };
  const page = await openAutopilot(t, backend);
  const lookups = () => backend.calls.filter(([cmd]) => cmd === 'timeline_query').map(([, q]) => q);
  assert.deepEqual(lookups(), [{ port: 3000, limit: 1 }, { port: 4000, limit: 1 }]);
  for (const id of ['a', 'b']) {
    const strip = page.$(`.conflict-card[aria-label="Conflict on port 3000"]:nth-child(${id === 'a' ? 1 : 2}) .conflict-history`);
    assert.equal(strip.querySelector('p').textContent, 'Observed 3 restarts / reclaims. The same bash PID 40 remains in the ancestry; stopping the child may let it return.');
  }
  assert.equal(card(page, 4000).querySelector('.conflict-history p').textContent, 'Observed 4 restarts / reclaims. Review the history before stopping the owner again.');
  await click(button(card(page, 4000), 'View Port History'));
  assert.equal(page.$('h1').textContent, 'History');
  const before = lookups().length;
  await pause(2200);
  assert.ok(lookups().slice(before).every((q) => q.port === 4000 && q.limit !== 1), 'the cards\' lookups stop with the page');
});

test('the owner line tells the uptime only while the conflict waits for recovery or undergoes it', async (t) => {
  const statuses = ['detected', 'failed', 'force_required', 'resolving', 'starting', 'unverified', 'resolved', 'ignored', 'expired'];
  const startedAt = Math.floor(Date.now() / 1000) - 120;
  const backend = autopilotBackend(snapshot(statuses.map((status, i) => conflict({
    port: 3000 + i * 10, status, owner: entry({ port: 3000 + i * 10, pid: 4177, process: 'node', startedAt }),
  }))));
  const page = await openAutopilot(t, backend);
  const shown = Object.fromEntries(statuses.map((status, i) => [status, card(page, 3000 + i * 10).querySelector('.conflict-owner-line').textContent]));
  assert.deepEqual(shown, {
    detected: 'node · PID 4177 · running 2m', failed: 'node · PID 4177 · running 2m', force_required: 'node · PID 4177 · running 2m',
    resolving: 'node · PID 4177 · running 2m', starting: 'node · PID 4177 · running 2m',
    unverified: 'node · PID 4177', resolved: 'node · PID 4177', ignored: 'node · PID 4177', expired: 'node · PID 4177',
  });
});
