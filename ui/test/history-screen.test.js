// Run History, Favorites, the palette's command results and the command confirmation, over a
// scripted backend.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { byText, click, flush, key, renderApp, type, window } from './dom.js';
import { entry, memoryStorage } from './fixtures.js';
import { historyCommand, launchContext, recoveryBackend } from './recovery-fixtures.js';
import { HISTORY_POLL_MS } from '../src/state/run-history.js';

const storageWith = (values = {}) => memoryStorage({ 'kv-timeline-migrated': '1', ...values });
const openPage = async (page, label) => click(byText(page.root, '.nav-item', label));
const card = (page, name) => page.$$('.command-list .command-history-card').find((node) => node.getAttribute('aria-label').startsWith(`${name}:`));
const lastCall = (backend, cmd) => backend.calls.filter(([name]) => name === cmd).at(-1);

test('Run History lists the commands with their runs, and the empty texts follow the filters', async () => {
  const saved = historyCommand('saved', { runCount: 0, run: { projectName: 'saved', state: 'STOPPED' } });
  const many = historyCommand('many', { runCount: 3, typicalPorts: [3000, 3001], run: { projectName: 'many', state: 'FAILED', startedAt: 100, endedAt: 100 + 3725 } });
  const backend = recoveryBackend({ commands: [many, saved] });
  const page = await renderApp({ backend, storage: storageWith() });
  await openPage(page, 'History');
  assert.deepEqual(lastCall(backend, 'recovery_history')[1].query.limit, 500);
  assert.ok(lastCall(backend, 'recovery_history')[1].query.since > 0, 'the default range is 30 days');
  assert.match(page.$('.history-heading').textContent, /Command history2/);
  const manyText = card(page, 'many').textContent;
  for (const text of [':3000', ':3001', 'Failed', '1h 2m', '3 runs', 'npm run dev', '/home/dev/web']) assert.ok(manyText.includes(text), text);
  const savedText = card(page, 'saved').textContent;
  assert.match(savedText, /Saved command/);
  assert.doesNotMatch(savedText, /\d+s|runs/, 'a saved command shows no duration and no run count');

  backend.history = { commands: [], runs: [], storageError: null };
  await type(page.$('input[aria-label="Search run history"]'), 'zzz');
  assert.equal(lastCall(backend, 'recovery_history')[1].query.search, 'zzz');
  assert.match(page.text(), /No matching commands yet\.Try another search or outcome filter\./);
  await type(page.$('input[aria-label="Search run history"]'), '');
  assert.match(page.text(), /Commands captured by shell integration will become reusable launch points here\./);

  backend.history = { commands: [], runs: [], storageError: 'Recovery storage unavailable' };
  await type(page.$('input[aria-label="Search run history"]'), 'x');
  assert.equal(page.$('.history-panel [role="alert"]').textContent, 'Recovery storage unavailable');
  await page.unmount();
});

test('an empty history reply is the page\'s own failure', async () => {
  const backend = recoveryBackend();
  backend.recoveryHistory = async () => null;
  const page = await renderApp({ backend, storage: storageWith() });
  await openPage(page, 'History');
  assert.equal(page.$('.history-panel [role="alert"]').textContent, 'Error: Run history database did not return a response.');
  await page.unmount();
});

test('run again: reviewed commands open the confirmation, the backend\'s confirmation request too, failures are toasts', async () => {
  const plain = historyCommand('plain', { run: { projectName: 'plain' } });
  const odd = historyCommand('odd', { ctx: { command: 'node server.js', executable: '/usr/bin/node', args: ['server.js'] }, run: { projectName: 'odd' } });
  const backend = recoveryBackend({ commands: [plain, odd] });
  const page = await renderApp({ backend, storage: storageWith() });
  await openPage(page, 'History');

  await click(byText(card(page, 'odd'), 'button', 'Run Again'));
  const dialog = () => page.$('[aria-label="Confirm historical command"]');
  assert.ok(dialog(), 'a command outside the adapters asks first');
  assert.match(dialog().textContent, /Commandnode server\.jsWorking directory\/home\/dev\/web/);
  assert.equal(lastCall(backend, 'recovery_run_again'), undefined);
  await click(byText(dialog(), 'button', 'Run Command'));
  assert.deepEqual(lastCall(backend, 'recovery_run_again'), ['recovery_run_again', { id: 'ctx-odd', confirmed: true }]);
  assert.equal(page.$('.toast').textContent.trim(), 'started ctx-odd');
  assert.match(card(page, 'odd').querySelector('.command-feedback').textContent, /started ctx-odd/);

  backend.failures.recovery_run_again = 'Confirmation required: review this recovered command before running it.';
  await click(byText(card(page, 'plain'), 'button', 'Run Again'));
  assert.ok(dialog(), 'the backend stays the gate');
  assert.equal(page.$('.toast-error'), null);
  backend.failures.recovery_run_again = 'Cannot run npm run dev on :3000. api currently owns the port. Inspect the conflict in Conflict Autopilot.';
  await click(byText(dialog(), 'button', 'Run Command'));
  assert.equal(page.$('.toast-error').textContent.trim(), backend.failures.recovery_run_again);
  assert.equal(dialog(), null, 'a confirmed run that fails is an error, not another question');
  assert.equal(card(page, 'plain').querySelector('.command-feedback').textContent, backend.failures.recovery_run_again);
  await page.unmount();
});

test('a command starting cannot be started twice; keys on the card', async () => {
  const stopped = historyCommand('stopped', { run: { projectName: 'stopped' } });
  const active = historyCommand('active', { active: true, run: { projectName: 'active', state: 'RUNNING', endedAt: null } });
  const backend = recoveryBackend({ commands: [stopped, active] });
  let release;
  backend.recoveryRunAgain = (id, confirmed) => {
    backend.calls.push(['recovery_run_again', { id, confirmed }]);
    return new Promise((resolve) => { release = () => resolve({ message: 'started' }); });
  };
  const page = await renderApp({ backend, storage: storageWith() });
  await openPage(page, 'History');
  await key(card(page, 'active'), { key: 'Enter', ctrlKey: true });
  assert.equal(backend.calls.filter(([n]) => n === 'recovery_run_again').length, 0, 'Ctrl+Enter on an active card does nothing');
  assert.equal(page.$('[aria-label^="Run details"]'), null);
  await key(card(page, 'active'), { key: 'Enter' });
  assert.ok(page.$('[aria-label="Run details for npm run dev"]'), 'plain Enter opens the details');
  await key(document, { key: 'Escape' });

  await key(card(page, 'stopped'), { key: 'Enter', ctrlKey: true });
  assert.equal(byText(card(page, 'stopped'), 'button', 'Starting…').disabled, true);
  await key(card(page, 'stopped'), { key: 'Enter', ctrlKey: true });
  assert.equal(backend.calls.filter(([n]) => n === 'recovery_run_again').length, 1);
  release();
  await flush();
  assert.ok(byText(card(page, 'stopped'), 'button', 'Run Again'));
  await page.unmount();
});

test('the details: facts, pin on the first watched port, remove, terminal, restart of the running entry', async () => {
  const now = Math.floor(Date.now() / 1000);
  const command = historyCommand('web', {
    typicalPorts: [3001, 3000], runCount: 2,
    ctx: { environmentStrategy: 'current_with_captured_toolchain', reason: 'Recorded from the terminal.' },
    run: { exitCode: 1, startedAt: now - 100, endedAt: now - 70 },
  });
  const older = { ...command.latestRun, id: 'run-older', startedAt: now - 5000, endedAt: now - 4000, state: 'COMPLETED' };
  const backend = recoveryBackend({ commands: [command], runs: [command.latestRun, older] });
  const page = await renderApp({ backend, storage: storageWith({ 'kv-favorites': '[3000]' }) });
  await openPage(page, 'History');
  await click(byText(card(page, 'web'), 'button', 'Details'));
  const dialog = () => page.$('[aria-label="Run details for npm run dev"]');
  const text = dialog().textContent;
  for (const expected of ['Observed from terminal', 'observed', 'Current environment with captured toolchain paths after app restart', 'run-web', 'Exit code 1', ':3001, :3000', '30s', 'Recorded from the terminal.', 'Individual runs', 'Completed · 16m']) {
    assert.ok(text.includes(expected), expected);
  }
  await click(byText(dialog(), 'button', 'Pin as Default Command'));
  assert.deepEqual(lastCall(backend, 'recovery_pin_command'), ['recovery_pin_command', { port: 3000, id: 'ctx-web', pinned: true }]);
  assert.equal(page.$('.toast').textContent.trim(), 'Pinned default command for :3000.');
  assert.ok(byText(dialog(), 'button', 'Unpin Default Command'), 'the pin follows the answer at once');
  backend.failures.recovery_terminal = undefined;
  await click(byText(dialog(), 'button', 'Open Terminal Here'));
  assert.deepEqual(lastCall(backend, 'recovery_terminal'), ['recovery_terminal', { directory: '/home/dev/web' }]);
  assert.match(dialog().textContent, /The original working directory no longer exists\./);
  await click(byText(dialog(), '.run-list button', 'Remove'));
  assert.deepEqual(lastCall(backend, 'recovery_remove_run'), ['recovery_remove_run', { id: 'run-web' }]);
  assert.equal(page.$('.toast').textContent.trim(), 'Run removed from history.');
  assert.equal(dialog(), null);

  // A running command: Restart closes the details and asks for the action confirmation.
  const running = entry({ port: 3000, pid: 4242, restartable: true, restartReason: 'Recorded launch', launch: launchContext({ id: 'ctx-web' }) });
  backend.entries = [running];
  backend.history = { commands: [{ ...command, active: true }], runs: [command.latestRun], storageError: null };
  await key(window, { key: 'r', ctrlKey: true });
  await type(page.$('input[aria-label="Search run history"]'), 'npm');
  await click(byText(card(page, 'web'), 'button', 'Details'));
  assert.equal(byText(dialog(), 'button', 'Run Again'), undefined);
  await click(byText(dialog(), 'button', 'Restart'));
  assert.equal(dialog(), null);
  assert.ok(page.$('[aria-label="Confirm command recovery"]'));
  await page.unmount();
});

test('an unchanged poll draws no command card again', async (t) => {
  t.mock.timers.enable({ apis: ['setInterval'] });
  globalThis.__kvRenderCounts = {};
  try {
    const commands = Array.from({ length: 6 }, (_, i) => historyCommand(`c${i}`, { run: { projectName: `p${i}` } }));
    const backend = recoveryBackend({ commands });
    const page = await renderApp({ backend, storage: storageWith() });
    await openPage(page, 'History');
    const drawn = globalThis.__kvRenderCounts['command-card'];
    assert.ok(drawn >= 6);
    const polls = backend.calls.filter(([n]) => n === 'recovery_history').length;
    t.mock.timers.tick(HISTORY_POLL_MS);
    await flush();
    assert.ok(backend.calls.filter(([n]) => n === 'recovery_history').length > polls, 'the poll ran');
    assert.equal(globalThis.__kvRenderCounts['command-card'], drawn);
    await page.unmount();
  } finally {
    delete globalThis.__kvRenderCounts;
  }
});

test('Favorites: owner, pinned command, available or last seen free, run and pin from the list', async () => {
  const first = historyCommand('first', { typicalPorts: [3000], run: { projectName: 'first' } });
  const second = historyCommand('second', { typicalPorts: [3000], pinnedPorts: [3000], runCount: 2, run: { projectName: 'second' } });
  const saved = historyCommand('saved', { typicalPorts: [4000], runCount: 0, run: { projectName: 'saved' } });
  const owner = entry({ port: 5000, process: 'python3', serviceName: 'HTTP server', restartable: true, command: ['python3', '-m', 'http.server'] });
  const ownerCommand = historyCommand('owned', { typicalPorts: [5000], active: true, run: { projectName: 'owned' } });
  const backend = recoveryBackend({ entries: [owner], commands: [first, second, saved, ownerCommand] });
  const page = await renderApp({ backend, storage: storageWith({ 'kv-favorites': '[3000,4000,5000,6000]' }) });
  await openPage(page, 'Favorites');
  assert.deepEqual(lastCall(backend, 'recovery_history')[1].query, { limit: 1000 });
  const cardFor = (port) => page.$(`.favorite-memory-card[data-port="${port}"]`);
  assert.match(cardFor(3000).textContent, /AVAILABLE.*PINNED COMMAND.*second.*Last run 10m ago · 2 historical commands/);
  assert.match(cardFor(4000).textContent, /LAST COMMAND.*Saved launch context/);
  assert.match(cardFor(5000).textContent, /IN USE.*CURRENT OWNER.*python3.*HTTP server.*python3 -m http\.server/);
  assert.match(cardFor(5000).textContent, /This command appears to already be running\. Use Open or Restart\./);
  assert.match(cardFor(6000).textContent, /No command history yet.*Kelvane will remember the next captured command that uses :6000\./);
  assert.ok(cardFor(6000).classList.contains('favorite-available'));
  assert.ok(!cardFor(5000).classList.contains('favorite-available'));

  await click(byText(cardFor(3000), 'button', 'History'));
  const rows = cardFor(3000).querySelectorAll('.favorite-command-row');
  assert.equal(rows.length, 2);
  assert.match(rows[0].querySelector(".favorite-command-text").textContent, /10m ago · 1 run$/);
  assert.ok(rows[1].querySelector('.is-pinned'));
  await click(rows[0].querySelector('[aria-label="Pin as default command"]'));
  assert.deepEqual(lastCall(backend, 'recovery_pin_command'), ['recovery_pin_command', { port: 3000, id: 'ctx-first', pinned: true }]);
  assert.equal(page.$('.toast').textContent.trim(), 'Pinned default command for :3000.');
  await click(byText(cardFor(3000), '.favorite-command-row button', 'Run'));
  assert.deepEqual(lastCall(backend, 'recovery_run_again'), ['recovery_run_again', { id: 'ctx-first', confirmed: false }]);
  await click(byText(cardFor(5000), 'button', 'History'));
  assert.equal(cardFor(3000).querySelector('.favorite-commands'), null, 'expanding another card collapses the first');
  assert.equal(byText(cardFor(5000), '.favorite-command-row button', 'Run'), undefined, 'an owned port offers no Run');
  await click(byText(cardFor(5000), 'button', 'Restart'));
  assert.ok(page.$('[aria-label="Confirm command recovery"]'));
  await key(document, { key: 'Escape' });

  await click(cardFor(4000).querySelector('[aria-label="Unwatch port 4000"]'));
  assert.equal(cardFor(4000), null);
  await click(page.$('.live-control'));
  assert.match(cardFor(3000).textContent, /LAST SEEN FREE/);
  await page.unmount();
});

test('the palette offers recorded commands and runs them; the dialog outlives the palette', async () => {
  const web = historyCommand('web', { typicalPorts: [3000], run: { projectName: 'web' } });
  const backend = recoveryBackend({ commands: [web] });
  const page = await renderApp({ backend, storage: storageWith() });
  await key(document, { key: 'k', ctrlKey: true });
  assert.deepEqual(lastCall(backend, 'recovery_history')[1].query, { limit: 100 });
  await type(page.$('input[aria-label="Search commands and ports"]'), 'web dev');
  const option = page.$$('.palette-option')[0];
  assert.match(option.textContent, /Run web — npm run dev:3000/);
  backend.failures.recovery_run_again = 'Confirmation required: review this recovered command before running it.';
  await click(option);
  assert.equal(page.$('[aria-label="Command palette"]'), null);
  assert.ok(page.$('[aria-label="Confirm historical command"]'));
  delete backend.failures.recovery_run_again;
  await click(byText(page.$('[aria-label="Confirm historical command"]'), 'button', 'Run Command'));
  assert.deepEqual(lastCall(backend, 'recovery_run_again'), ['recovery_run_again', { id: 'ctx-web', confirmed: true }]);
  assert.equal(page.$('.toast').textContent.trim(), 'started ctx-web');
  await page.unmount();
});
