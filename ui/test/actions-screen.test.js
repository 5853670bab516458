import { test } from 'node:test';
import assert from 'node:assert/strict';
import { byText, click, key, renderApp, scriptedBackend, type, window } from './dom.js';
import { entry, memoryStorage } from './fixtures.js';

const storageWith = (values = {}) => memoryStorage({ 'kv-timeline-migrated': '1', ...values });
const row = (page, port) => page.$$('tbody tr[data-id]').find((r) => r.querySelector('.port-number').textContent === String(port));

test('stopping through the row: confirmation, control_process, refresh, toast', async () => {
  const backend = scriptedBackend({ entries: [entry({ port: 5173, pid: 4242, process: 'node', startedAt: 1700 }), entry({ port: 3001, pid: 4242, process: 'node', startedAt: 1700 })] });
  const page = await renderApp({ backend, storage: storageWith() });
  await click(row(page, 5173).querySelector('[title="Terminate node"]'));
  const dialog = page.$('[aria-label="Confirm process termination"]');
  assert.match(dialog.textContent, /Stop node\?/);
  assert.match(dialog.textContent, /Affected ports: :5173, :3001/);
  backend.controlError = 'Permission denied';
  await click(byText(dialog, 'button', 'Stop process'));
  assert.match(page.$('.toast-error').textContent, /Permission denied/);
  assert.ok(page.$('[aria-label="Confirm process termination"]'), 'a failed action leaves the dialog open');
  backend.controlError = null;
  await click(byText(page.$('[aria-label="Confirm process termination"]'), 'button', 'Stop process'));
  assert.deepEqual(backend.calls.filter(([n]) => n === 'control_process').at(-1), ['control_process', { pid: 4242, startedAt: 1700, action: 'kill' }]);
  assert.equal(page.$('[aria-label="Confirm process termination"]'), null);
  assert.match(page.$('.toast').textContent, /Termination signal sent to node \(4242\)/);
  assert.equal(row(page, 5173), undefined, 'the refresh after the action drops the stopped rows');
  await page.unmount();
});

test('confirmKill off stops a user process at once; protected entries are refused', async () => {
  const backend = scriptedBackend({ entries: [entry({ port: 5173, pid: 9 }), entry({ port: 631, pid: 7, process: 'cupsd', system: true, protected: true, restartable: true })] });
  const page = await renderApp({ backend, storage: storageWith({ 'kv-settings': '{"confirmKill":false}' }) });
  await click(row(page, 5173).querySelector('.kill-icon'));
  assert.equal(page.$('[role="dialog"]'), null);
  assert.equal(backend.calls.filter(([n]) => n === 'control_process').length, 1);
  row(page, 631).dispatchEvent(new window.MouseEvent('contextmenu', { bubbles: true, clientX: 100, clientY: 100 }));
  await click(page.$('.refresh-button'));
  const menu = page.$('.context-menu');
  assert.ok(menu);
  assert.equal(byText(menu, 'button', 'Kill process').disabled, true);
  await click(byText(menu, 'button', 'Restart'));
  assert.match(page.$('.toast-error').textContent, /This process is protected\. Process control is disabled\./);
  assert.equal(page.$('.context-menu'), null);
  await page.unmount();
});

test('opening: development ports at once, others after the open confirmation with the stored protocol', async () => {
  const backend = scriptedBackend({ entries: [entry({ port: 5173 }), entry({ port: 5432, process: 'postgres' })] });
  const page = await renderApp({ backend, storage: storageWith({ 'kv-settings': '{"protocol":"https"}' }) });
  await click(row(page, 5173).querySelector('[title="Open localhost:5173"]'));
  assert.deepEqual(backend.calls.filter(([n]) => n === 'open_port'), [['open_port', { port: 5173, protocol: 'https' }]]);
  await click(row(page, 5432).querySelector('.subdued'));
  const dialog = page.$('[aria-label="Open service in browser"]');
  assert.match(dialog.textContent, /Open port 5432\?/);
  assert.match(dialog.querySelector('.code-block').textContent, /^https:\/\/localhost:5432$/);
  await click(byText(dialog, 'button', 'Open anyway'));
  assert.deepEqual(backend.calls.filter(([n]) => n === 'open_port').at(-1), ['open_port', { port: 5432, protocol: 'https' }]);
  await page.unmount();
});

test('the drawer shows the entry, follows it by id and keeps the last copy when it is gone', async () => {
  const backend = scriptedBackend({ entries: [entry({ port: 5173, pid: 4242, user: null, memory: 52428800, cpu: 12.34, command: ['node', 'vite'], cwd: '/home/dev/app', executable: '/usr/bin/node' })] });
  const page = await renderApp({ backend, storage: storageWith() });
  await click(row(page, 5173));
  const drawer = () => page.$('[aria-label="Process details for node"]');
  assert.ok(drawer());
  const text = drawer().textContent;
  for (const expected of ['50.0 MB', '12.3%', 'TCP · listening socket', 'Not connected', 'node vite', '/home/dev/app', '/usr/bin/node', '127.0.0.1:5173']) {
    assert.ok(text.includes(expected), expected);
  }
  assert.ok(!text.includes('User'), 'no user, no User pair');
  assert.ok(text.includes('ARGUMENTS'));
  backend.entries = [{ ...backend.entries[0], restartable: true, restartReason: 'Recorded launch' }];
  await click(page.$('.refresh-button'));
  assert.ok(byText(drawer(), '.drawer-footer button', 'Kill & Relaunch'), 'the newest copy is shown');
  backend.entries = [];
  await click(page.$('.refresh-button'));
  assert.ok(drawer(), 'the last copy stays');
  await key(document, { key: 'Escape' });
  assert.equal(drawer(), null);
  await page.unmount();
});

test('the palette: quick actions, arrow keys, Enter runs and closes; the ports search sets the query', async () => {
  const backend = scriptedBackend({ entries: [entry({ port: 5173, pid: 1 }), entry({ port: 8080, pid: 5173, process: 'java' })] });
  const page = await renderApp({ backend, storage: storageWith() });
  await key(window, { key: 'k', ctrlKey: true });
  const input = page.$('[aria-label="Search commands and ports"]');
  assert.equal(page.$$('.palette-option').length, 7);
  assert.match(page.$('.palette-results .section-label').textContent, /QUICK ACTIONS/);
  for (let i = 0; i < 10; i += 1) await key(input, { key: 'ArrowDown' });
  assert.equal(page.$('.palette-option.selected').textContent.includes('View history'), true);
  await type(input, 'find port 5173');
  assert.equal(page.$('.palette-option.selected').textContent.includes('5173'), true, 'selection back to the first');
  const options = page.$$('.palette-option');
  await click(options[options.length - 1]);
  assert.equal(page.$('[aria-label="Command palette"]'), null);
  assert.equal(page.$('.search-field input').value, '5173');
  await key(window, { key: 'k', ctrlKey: true });
  await type(page.$('[aria-label="Search commands and ports"]'), 'settings');
  await key(page.$('[aria-label="Search commands and ports"]'), { key: 'Enter' });
  assert.equal(page.$('h1').textContent, 'Settings');
  await key(window, { key: 'k', ctrlKey: true });
  await key(window, { key: 'k', ctrlKey: true });
  assert.equal(page.$('[aria-label="Command palette"]'), null, 'Ctrl K closes it again');
  await page.unmount();
});

test('the context menu: terminal failure stays open with its text; copy items', async () => {
  const backend = scriptedBackend({ entries: [entry({ port: 5173, pid: null, cwd: '/gone' })] });
  const page = await renderApp({ backend, storage: storageWith() });
  await click(row(page, 5173).querySelector('[title="More actions for port 5173"]'));
  const menu = page.$('.context-menu');
  assert.equal(byText(menu, 'button', 'Copy PID').disabled, true);
  await click(byText(menu, 'button', 'Open Terminal Here'));
  assert.match(page.$('.context-menu [role="alert"]').textContent, /The original working directory no longer exists\./);
  await click(byText(page.$('.context-menu'), 'button', 'Copy address'));
  assert.equal(page.$('.context-menu'), null);
  assert.deepEqual(backend.clipboard, ['127.0.0.1:5173']);
  assert.match(page.$('.toast').textContent, /address copied to clipboard/);
  await page.unmount();
});

test('Processes groups by pid; Overview and Check Port read the list', async () => {
  const backend = scriptedBackend({ entries: [
    entry({ port: 3000, pid: 10, startedAt: 100 }), entry({ port: 3001, pid: 10, startedAt: 100 }),
    entry({ port: 53, protocol: 'UDP', pid: null, process: 'Unknown process', startedAt: null }),
    entry({ port: 5432, protocol: 'UDP', pid: 30, startedAt: 300, process: 'pg' }), entry({ port: 5432, pid: 30, startedAt: 300, process: 'pg' }),
  ] });
  const page = await renderApp({ backend, storage: storageWith() });
  await click(byText(page.root, '.nav-item', 'Processes'));
  const headers = page.$$('.group-header').map((h) => h.textContent);
  assert.equal(headers.length, 3);
  assert.match(headers[0], /PID unavailable.*1 port$/);
  assert.match(headers[1], /PID 10.*2 ports/);
  await click(byText(page.root, '.nav-item', 'Overview'));
  assert.equal(page.$$('.overview-row:not(.watched-row)').length, 4);
  const watched = page.$$('.watched-row').map((r) => r.textContent);
  assert.match(watched.find((t) => t.includes(':5432')), /IN USE/);
  assert.match(watched.find((t) => t.includes(':3000')), /IN USE/);
  assert.match(watched.find((t) => t.includes(':5173')), /Ready when you are.*AVAILABLE/);
  await click(byText(page.root, '.nav-item', 'Check a port'));
  await type(page.$('[aria-label="Port number"]'), ' :5432 ');
  assert.equal(page.$$('.check-result').length, 2);
  await type(page.$('[aria-label="Port number"]'), '80a');
  assert.match(page.$('.form-error').textContent, /Enter a valid port number between 1 and 65535\./);
  await type(page.$('[aria-label="Port number"]'), '5999');
  assert.match(page.$('.availability h3').textContent, /Port 5999 is available/);
  await click(byText(page.root, '.nav-item', 'Ports'));
  await click(byText(page.root, '.nav-item', 'Check a port'));
  assert.equal(page.$('[aria-label="Port number"]').value, '', 'a new visit starts empty');
  await page.unmount();
});

test('the drawer of an ownerless or protected entry says each fact once and leaves out what is empty', async () => {
  const ownerless = entry({
    port: 53, protocol: 'UDP', pid: null, process: 'Unknown process', serviceName: 'Unknown process', parentPid: null, user: null,
    startedAt: null, memory: null, cpu: null, system: true, protected: true,
  });
  const protectedDaemon = entry({ port: 631, pid: 612, process: 'cupsd', system: true, protected: true, user: 'root' });
  const plain = entry({ port: 5173, pid: 4242, process: 'node', command: ['node', 'vite'] });
  const cases = [
    // entry, the line under the title, a PROCESS section, a restart footnote
    [ownerless, 'System service', false, false],
    [protectedDaemon, 'System service', true, false],
    [plain, 'Vite dev server', true, true],
  ];
  const page = await renderApp({ backend: scriptedBackend({ entries: cases.map(([e]) => e) }), storage: storageWith() });
  for (const [subject, subtitle, processSection, footnote] of cases) {
    await click(row(page, subject.port));
    const drawer = page.$('.drawer');
    assert.equal(drawer.querySelector('.drawer-name h2').textContent, subject.process);
    assert.equal(drawer.querySelector('.drawer-name p').textContent, subtitle, `${subject.process}: the process is the title, not said again`);
    const labels = [...drawer.querySelectorAll('.section-label')].map((label) => label.textContent.trim());
    assert.equal(labels.includes('PROCESS'), processSection, `${subject.process}: PROCESS only with something under it`);
    assert.equal(/Restart unavailable/.test(drawer.textContent), footnote, `${subject.process}: a restart reason only where a restart could be`);
    await click(page.$('[aria-label="Close details"]'));
  }
  await page.unmount();
});
