// The drawer's launch section and the progress panel, in the drawer and in the action confirmation.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { byText, click, flush, renderApp, type, window } from './dom.js';
import { entry, memoryStorage } from './fixtures.js';
import { launchContext, recoveryBackend } from './recovery-fixtures.js';
import { STATUS_POLL_MS } from '../src/state/recovery-status.js';

const storageWith = () => memoryStorage({ 'kv-timeline-migrated': '1' });
const row = (page, port) => page.$$('tbody tr[data-id]').find((r) => r.querySelector('.port-number').textContent === String(port));
const section = (page) => page.$('[aria-label="Launch context"]');
const project = { name: 'web', rootPath: '/home/dev/web', displayPath: '~/web', projectType: 'node', frameworks: [], repository: null, gitBranch: null, gitDirty: null, confidence: 'HIGH', evidence: '', manifests: [] };

test('a launch context: its facts, footnotes, masked environment and its progress panel', async () => {
  const launch = launchContext({
    kind: 'shell_command', shell: 'zsh', source: 'parent_process',
    environment: [{ name: 'PORT', value: '3000' }, { name: 'API_TOKEN', value: null }, { name: 'NODE_ENV', value: 'development' }],
  });
  const backend = recoveryBackend({ entries: [entry({ port: 3000, launch, restartable: true })] });
  backend.statuses['ctx-web'] = { state: 'RELAUNCHING', message: 'Relaunching the command…', oldPid: 4242, newPid: 0, ports: [3000], output: '' };
  const page = await renderApp({ backend, storage: storageWith() });
  await click(row(page, 3000));
  const text = section(page).textContent;
  for (const expected of ['npm run dev', '/home/dev/web', 'Recovered from parent process', 'PID 4242', 'This may not exactly match the original command.',
    'Runs with zsh. Shell startup aliases and functions are not reconstructed.', 'Environment (3)', '••••••••', 'Relaunching the command…']) {
    assert.ok(text.includes(expected), expected);
  }
  assert.doesNotMatch(text, /PID 4242 →/, 'a new pid of 0 shows no PID line');
  assert.doesNotMatch(text, /RELAUNCHING/, 'the state itself is not shown');
  await click(byText(section(page), 'button', 'View Output'));
  assert.match(section(page).textContent, /No output captured yet\./);
  await click(byText(section(page), 'button', 'Inspect Process'));
  assert.match(section(page).querySelector('.recovery-inspection').textContent, /^PID 4242 · npm$/);
  await click(section(page).querySelector('[title="Copy launch command"]'));
  assert.deepEqual(backend.clipboard, ['npm run dev']);
  await page.unmount();
});

test('without a launch context: the shell-integration hint; the terminal failure goes to the status line', async () => {
  const backend = recoveryBackend({ entries: [entry({ port: 3000, cwd: '/srv/app' })] });
  const page = await renderApp({ backend, storage: storageWith() });
  await click(row(page, 3000));
  assert.match(section(page).textContent, /Original launch command could not be determined\. Enable shell integration/);
  assert.equal(byText(section(page), 'button', 'Set Recovery Command'), undefined, 'no project, no recovery command');
  await click(byText(section(page), 'button', 'Open Terminal Here'));
  assert.deepEqual(backend.calls.filter(([n]) => n === 'recovery_terminal').at(-1), ['recovery_terminal', { directory: '/srv/app' }]);
  assert.match(section(page).querySelector('[role="status"]').textContent, /The original working directory no longer exists\./);
  await page.unmount();
});

test('the recovery command: set with the default name, arguments one per line, saved, tested', async () => {
  const backend = recoveryBackend({ entries: [entry({ port: 3000, project, cwd: '/home/dev/web/app' })] });
  const page = await renderApp({ backend, storage: storageWith() });
  await click(row(page, 3000));
  assert.deepEqual(backend.calls.filter(([n]) => n === 'recovery_profile'), [['recovery_profile', { project: '/home/dev/web' }]]);
  await click(byText(section(page), 'button', 'Set Recovery Command'));
  const form = section(page).querySelector('form');
  assert.equal(form.querySelector('input[placeholder="npm"]').value, '');
  await type(form.querySelector('input[placeholder="npm"]'), 'npm');
  await type(form.querySelector('textarea'), 'run\ndev');
  backend.failures.recovery_save_profile = 'Choose an executable.';
  form.dispatchEvent(new window.Event('submit', { bubbles: true, cancelable: true }));
  await flush();
  assert.ok(section(page).querySelector('form'), 'a failed save keeps the form open');
  assert.match(section(page).textContent, /Choose an executable\./);
  delete backend.failures.recovery_save_profile;
  section(page).querySelector('form').dispatchEvent(new window.Event('submit', { bubbles: true, cancelable: true }));
  await flush();
  assert.deepEqual(backend.calls.filter(([n]) => n === 'recovery_save_profile').at(-1)[1].profile, {
    projectId: '/home/dev/web', name: 'Development', executable: 'npm', args: ['run', 'dev'], workingDirectory: '/home/dev/web/app',
  });
  assert.equal(section(page).querySelector('form'), null);
  assert.match(section(page).textContent, /Recovery command saved\. The port list will update on its next scan\./);
  assert.ok(byText(section(page), 'button', 'Edit Recovery Command'));
  await click(byText(section(page), 'button', 'Edit Recovery Command'));
  await type(section(page).querySelector('textarea'), '');
  await click(byText(section(page), 'button', 'Cancel'));
  backend.statuses['test-1'] = { state: 'RUNNING', message: 'Test run is listening on :3000.', oldPid: 0, newPid: 700, ports: [3000], output: 'ready' };
  await click(byText(section(page), 'button', 'Test Recovery Command'));
  assert.deepEqual(backend.calls.filter(([n]) => n === 'recovery_test_profile').at(-1), ['recovery_test_profile', { project: '/home/dev/web', port: 3000 }]);
  assert.match(section(page).textContent, /Test run is listening on :3000\./);
  assert.match(section(page).textContent, /PID 0 → 700/);
  assert.match(section(page).querySelector('.launch-status').textContent, /Recovery command test started\./);
  await page.unmount();
});

test('a restart: the confirmation shows the live status; a rejection is an error toast and the dialog stays', async (t) => {
  t.mock.timers.enable({ apis: ['setInterval'] });
  const launch = launchContext();
  const listener = (port) => entry({ port, pid: 4242, startedAt: 1700, launch, restartable: true, restartReason: 'Recorded' });
  const backend = recoveryBackend({ entries: [listener(3000), listener(3001)] });
  let fail;
  backend.recoveryRestart = (id, identity, port, force) => {
    backend.calls.push(['recovery_restart', { id, identity, port, force }]);
    return new Promise((resolve, reject) => { fail = reject; });
  };
  const page = await renderApp({ backend, storage: storageWith() });
  await click(row(page, 3000).querySelector('[aria-label="Restart service on port 3000"]'));
  const dialog = () => page.$('[aria-label="Confirm command recovery"]');
  assert.equal(dialog().querySelector('.code-block').textContent, 'npm run dev\n/home/dev/web', 'the command, a line break, its directory');
  await click(byText(dialog(), 'button', 'Restart'));
  backend.entries = [];
  await click(page.$('.refresh-button'));
  assert.match(dialog().textContent, /Affected ports: :3000, :3001/, 'the ports taken when the dialog opened stay while the old pid is gone');
  backend.statuses['ctx-web'] = { state: 'TERMINATING', message: 'Stopping the launch tree…', oldPid: 4242, newPid: null, ports: [], output: '' };
  t.mock.timers.tick(STATUS_POLL_MS);
  await flush();
  assert.match(dialog().querySelector('.recovery-message').textContent, /Stopping the launch tree…/);
  backend.statuses['ctx-web'] = { ...backend.statuses['ctx-web'], state: 'TERMINATION_FAILED', message: 'The process did not exit after SIGTERM.' };
  fail(new Error('The process did not exit after SIGTERM.'));
  t.mock.timers.tick(STATUS_POLL_MS);
  await flush();
  assert.equal(page.$('.toast-error').textContent.trim(), 'The process did not exit after SIGTERM.');
  assert.ok(dialog(), 'the dialog stays open');
  assert.match(dialog().querySelector('.recovery-message').textContent, /The process did not exit after SIGTERM\./);
  assert.deepEqual(backend.calls.find(([n]) => n === 'recovery_restart')[1], { id: 'ctx-web', identity: { pid: 4242, startedAt: 1700 }, port: 3000, force: false });
  await page.unmount();
});
