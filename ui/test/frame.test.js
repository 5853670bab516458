import { test } from 'node:test';
import assert from 'node:assert/strict';
import { byText, click, flush, key, renderApp, scriptedBackend, type, act, window } from './dom.js';
import { entry, memoryStorage } from './fixtures.js';

const storageWith = (values = {}) => memoryStorage({ 'kv-timeline-migrated': '1', ...values });

test('the frame before, after and without scans: counts, plural texts, hidden zero counts, Linux key hints', async () => {
  const backend = scriptedBackend({ entries: [entry()] });
  const page = await renderApp({ backend, storage: storageWith({ 'kv-favorites': '[]' }) });
  assert.deepEqual(backend.calls.slice(0, 2), [['timeline_monitoring', true], ['scan_ports', true]]);
  const status = page.$('.status-bar').textContent;
  assert.match(status, /All systems local/);
  assert.match(status, /1 active ports/);
  assert.match(status, /Last scan \d\d:\d\d:\d\d/);
  assert.equal(byText(page.root, '.nav-item', 'Ports').querySelector('.nav-count').textContent, '1');
  assert.equal(byText(page.root, '.nav-item', 'Favorites').querySelector('.nav-count'), null);
  assert.equal(page.$('.heading-count').textContent, '1');
  assert.equal(page.$('.sidebar-search .key-cap').textContent, 'Ctrl K');
  assert.equal(page.$('.refresh-button').getAttribute('title'), 'Refresh ports (Ctrl R)');
  assert.equal(page.$('.search-field .key-cap').textContent, 'Ctrl F');
  await page.unmount();

  const mac = await renderApp({ backend: scriptedBackend({ platform: 'macos' }), storage: storageWith() });
  assert.equal(mac.$('.sidebar-search .key-cap').textContent, '⌘ K');
  assert.equal(mac.$('.refresh-button').getAttribute('title'), 'Refresh ports (⌘R)');
  assert.match(mac.$('.status-bar').textContent, /0 active ports/);
  assert.equal(byText(mac.root, '.nav-item', 'Ports').querySelector('.nav-count').textContent, '0');
  await mac.unmount();
});

test('the scan time moves on as a new text node, the old node left as it was', async (t) => {
  t.mock.timers.enable({ apis: ['setInterval', 'Date'], now: 1_700_000_000_000 });
  const backend = scriptedBackend({ entries: [entry()] });
  const page = await renderApp({ backend, storage: storageWith() });
  try {
    const time = () => page.$('.status-bar-time');
    const before = time().firstChild;
    const shown = before.data;
    assert.match(shown, /^Last scan \d\d:\d\d:\d\d$/);
    t.mock.timers.tick(1000);
    await click(page.$('.refresh-button'));
    assert.notEqual(time().textContent, shown, 'the scan a second later shows its own time');
    assert.equal(time().childNodes.length, 1);
    assert.notEqual(time().firstChild, before, 'a new node');
    assert.equal(before.data, shown, 'the old node was not changed in place');
  } finally {
    t.mock.timers.reset();
    await page.unmount();
  }
});

test('a failed scan: banner with the backend text, failure wins over pause, the list stays', async () => {
  const backend = scriptedBackend({ entries: [entry({ process: 'keeper' })] });
  const page = await renderApp({ backend, storage: storageWith() });
  backend.scanError = 'Socket scanner is unavailable. Restart Kelvane.';
  await click(page.$('.refresh-button'));
  const banner = page.$('.error-banner');
  assert.equal(banner.getAttribute('role'), 'alert');
  assert.match(banner.textContent, /Unable to refresh ports/);
  assert.match(banner.textContent, /Socket scanner is unavailable\. Restart Kelvane\./);
  assert.match(page.text(), /keeper/);
  await click(page.$('.live-control'));
  assert.match(page.$('.sidebar-status').textContent, /Scan unavailable/);
  assert.match(page.$('.live-control').textContent, /Scan unavailable/);
  assert.equal(page.$('.live-control').getAttribute('aria-label'), 'Resume live updates');
  assert.match(page.$('.status-bar').textContent, /Scan error/);
  assert.equal(page.$$('.status-dot.paused').length >= 3, true);

  backend.scanError = null;
  await click(byText(page.root, '.error-banner button', 'Try again'));
  assert.equal(page.$('.error-banner'), null);
  assert.match(page.$('.sidebar-status').textContent, /Monitoring paused/);
  assert.match(page.$('.status-bar').textContent, /Paused/);
  await page.unmount();
});

test('shortcuts: Ctrl+, opens Settings, Ctrl+F returns to Ports with an empty search, Ctrl+R scans, help opens', async (t) => {
  // Only the key scans: the monitor's own period never comes round while the test runs.
  t.mock.timers.enable({ apis: ['setInterval'] });
  const backend = scriptedBackend({ entries: [entry()] });
  const page = await renderApp({ backend, storage: storageWith() });
  await type(page.$('.search-field input'), 'node');
  await key(window, { key: ',', ctrlKey: true });
  assert.equal(page.$('h1').textContent, 'Settings');
  assert.equal(page.$('.refresh-button'), null, 'Settings has no heading actions');
  await key(window, { key: 'F', ctrlKey: true, shiftKey: true });
  assert.equal(page.$('h1').textContent, 'Ports');
  assert.equal(page.$('.search-field input').value, '');
  const scans = backend.calls.filter(([n]) => n === 'scan_ports').length;
  await key(window, { key: 'r', ctrlKey: true });
  assert.equal(backend.calls.filter(([n]) => n === 'scan_ports').length, scans + 1);

  await click(page.$('.help-link'));
  const dialog = page.$('[role="dialog"]');
  assert.equal(dialog.getAttribute('aria-label'), 'Help and keyboard shortcuts');
  assert.match(dialog.textContent, /⌘ \/ Ctrl K/);
  await key(document, { key: 'Escape' });
  assert.equal(page.$('[role="dialog"]'), null);
  await page.unmount();
});

test('backend strings are text, never markup', async () => {
  const hostile = '<img src=x onerror="window.pwned=1">';
  const backend = scriptedBackend({ entries: [entry({ process: hostile, address: '<b>0</b>' })] });
  const page = await renderApp({ backend, storage: storageWith() });
  assert.equal(page.$('img'), null);
  assert.equal(page.$('td b'), null);
  assert.ok(page.text().includes(hostile));
  backend.scanError = '<script>alert(1)</script>';
  await click(page.$('.refresh-button'));
  assert.equal(page.$('.error-banner script'), null);
  assert.ok(page.$('.error-banner').textContent.includes('<script>alert(1)</script>'));
  await page.unmount();
});

test('toasts: confirmations last 3.2 s, errors 7 s, a replacing toast gets its own time', async (t) => {
  const backend = scriptedBackend({ entries: [] });
  const page = await renderApp({ backend, storage: storageWith() });
  t.mock.timers.enable({ apis: ['setTimeout'] });
  await type(page.$('.search-field input'), ':5174');
  await click(byText(page.root, '.availability button', 'Copy port'));
  assert.deepEqual(backend.clipboard, ['5174']);
  assert.match(page.$('.toast').textContent, /Port copied to clipboard/);
  assert.equal(page.$('.toast').getAttribute('role'), 'status');
  await act(() => t.mock.timers.tick(3000));
  backend.clipboardFails = true;
  await click(byText(page.root, '.availability button', 'Copy port'));
  assert.equal(page.$('.toast').getAttribute('role'), 'alert');
  assert.match(page.$('.toast').textContent, /Clipboard access was denied\. Check this app’s clipboard permissions\./);
  await act(() => t.mock.timers.tick(6900));
  assert.ok(page.$('.toast'), 'the error toast is still shown before 7 s');
  await act(() => t.mock.timers.tick(100));
  await flush();
  assert.equal(page.$('.toast'), null);
  t.mock.timers.reset();
  await page.unmount();
});

test('the Refresh button: a quick scan leaves it as it is, a scan still running after a quarter second disables it and spins its icon', async (t) => {
  const backend = scriptedBackend({ entries: [entry()] });
  const page = await renderApp({ backend, storage: storageWith() });
  t.mock.timers.enable({ apis: ['setTimeout'] });
  const button = () => page.$('.refresh-button');
  const spinning = () => button().querySelector('.spin') !== null;

  await click(button());
  assert.equal(button().disabled, false);
  assert.equal(spinning(), false);

  let answer;
  backend.scanPorts = () => new Promise((resolve) => { answer = resolve; });
  await click(button());
  await act(() => t.mock.timers.tick(200));
  assert.equal(button().disabled, false, 'not yet: the scan may still answer at once');
  await act(() => t.mock.timers.tick(50));
  assert.equal(button().disabled, true);
  assert.equal(spinning(), true);
  await act(() => answer([]));
  await flush();
  assert.equal(button().disabled, false);
  assert.equal(spinning(), false);
  t.mock.timers.reset();
  await page.unmount();
});
