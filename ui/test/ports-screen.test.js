import { test } from 'node:test';
import assert from 'node:assert/strict';
import { options } from 'preact';
import { act, byText, choose, click, flush, renderApp, scriptedBackend, type, window } from './dom.js';
import { entry, memoryStorage } from './fixtures.js';
import { PortRow } from '../src/components/ports/ports-table.js';

const storageWith = (values = {}) => memoryStorage({ 'kv-timeline-migrated': '1', ...values });
/** The ids of the entries whose row is drawn from now on, until `stop()`. */
function watchRowDrawings() {
  const drawn = [];
  const previous = options.diffed;
  options.diffed = (vnode) => {
    if (vnode.type !== PortRow && vnode.type?.name === 'PortRow') drawn.push(vnode.props.entry.id);
    previous?.(vnode);
  };
  return { drawn, stop: () => { options.diffed = previous; } };
}
const rowPorts = (page) => page.$$('tbody tr[data-id]').map((row) => row.getAttribute('data-id'));

const sample = () => [
  entry({ port: 5173, pid: 100, process: 'node', command: ['node', 'vite'], startedAt: 1000 }),
  entry({ port: 5173, protocol: 'UDP', pid: 101, process: 'mdns', startedAt: 3000 }),
  entry({ port: 8080, pid: 5173, process: 'java', address: '0.0.0.0', startedAt: 2000 }),
  entry({ port: 631, pid: 300, process: 'cupsd', system: true, protected: true, address: '::1', startedAt: null }),
];

test('search, scopes, chips, system switch and the footer', async () => {
  const page = await renderApp({ backend: scriptedBackend({ entries: sample() }), storage: storageWith() });
  assert.equal(rowPorts(page).length, 4);
  await type(page.$('.search-field input'), ':5173');
  assert.deepEqual(rowPorts(page), ['TCP:127.0.0.1:5173:100', 'UDP:127.0.0.1:5173:101']);
  await type(page.$('.search-field input'), '5173');
  assert.equal(rowPorts(page).length, 3);
  await click(page.$('[aria-label="Clear search"]'));
  await click(page.$('.filter-button'));
  await click(byText(page.root, '.popover-option', 'External'));
  assert.equal(page.$('.filter-popover'), null);
  assert.deepEqual(rowPorts(page), ['TCP:0.0.0.0:8080:5173']);
  assert.ok(page.$('.filter-dot'));
  await click(byText(page.root, '.filter-chip', 'UDP'));
  assert.deepEqual(rowPorts(page), ['UDP:127.0.0.1:5173:101']);
  assert.equal(page.$$('.filter-chip.active').length, 1, 'one scope at a time');
  await click(byText(page.root, '.filter-chip', 'All ports'));
  await click(page.$('[aria-label="Hide system processes"]'));
  assert.equal(rowPorts(page).length, 3);
  assert.match(page.$('.table-footer').textContent, /Showing 3 of 4 ports · System processes hidden/);
  await type(page.$('.search-field input'), ':631');
  assert.match(page.text(), /No matching ports/);
  assert.equal(page.$('.availability'), null, 'a port used by a hidden system entry is not free');
  await page.unmount();
});

test('the free-port card: available, stale while paused, never from a failed scan; watching it', async () => {
  const backend = scriptedBackend({ entries: sample() });
  const storage = storageWith({ 'kv-favorites': '[3000]' });
  const page = await renderApp({ backend, storage });
  await type(page.$('.search-field input'), ':5174');
  assert.match(page.$('.availability h3').textContent, /Port 5174 is available/);
  assert.match(page.$('.table-footer').textContent, /Showing 0 of 4 ports/);
  await click(byText(page.root, '.availability button', 'Watch port'));
  assert.equal(storage.data.get('kv-favorites'), '[3000,5174]');
  assert.ok(byText(page.root, '.availability button', 'Watching'));
  await click(page.$('.live-control'));
  assert.match(page.$('.availability h3').textContent, /Port 5174 was not in the last scan/);
  backend.scanError = 'Socket scanner is unavailable. Restart Kelvane.';
  await click(page.$('.refresh-button'));
  assert.equal(page.$('.availability'), null);
  await page.unmount();
});

test('sorting by column heads: uptime starts newest first, the current key flips', async () => {
  const page = await renderApp({ backend: scriptedBackend({ entries: sample() }), storage: storageWith() });
  const head = (label) => byText(page.root, 'th button', label);
  await click(head('UPTIME'));
  assert.deepEqual(rowPorts(page), ['UDP:127.0.0.1:5173:101', 'TCP:0.0.0.0:8080:5173', 'TCP:127.0.0.1:5173:100', 'TCP:::1:631:300']);
  assert.equal(head('UPTIME').closest('th').getAttribute('aria-sort'), 'descending');
  await click(head('PID'));
  assert.deepEqual(rowPorts(page).map((id) => id.split(':').pop()), ['100', '101', '300', '5173']);
  await click(head('PID'));
  assert.deepEqual(rowPorts(page).map((id) => id.split(':').pop()), ['5173', '300', '101', '100']);
  await click(page.$('[aria-label="Reverse sort direction"]'));
  assert.equal(head('PID').closest('th').getAttribute('aria-sort'), 'ascending');
  await page.unmount();
});

test('row texts and buttons follow the entry', async () => {
  const entries = [
    entry({ port: 5173, process: 'node' }),
    entry({ port: 5432, pid: 77, process: 'postgres', restartable: true }),
    entry({ port: 53, protocol: 'UDP', pid: null, process: 'Unknown process', system: true, protected: true }),
  ];
  const page = await renderApp({ backend: scriptedBackend({ entries }), storage: storageWith({ 'kv-favorites': '[5432]' }) });
  const row = (port) => page.$$('tbody tr[data-id]').find((r) => r.querySelector('.port-number').textContent === String(port));
  assert.equal(row(5173).getAttribute('aria-label'), 'Inspect node on port 5173');
  assert.ok(row(5173).querySelector('[title="Open localhost:5173"]'));
  assert.ok(row(5432).querySelector('.subdued[title="Open as HTTP (service may not support HTTP)"]'));
  assert.ok(row(5432).querySelector('[title="Unwatch port 5432"].is-favorite'));
  assert.ok(row(5173).querySelector('[title="Watch port 5173"]'));
  assert.equal(row(5432).querySelector('[aria-label="Restart service on port 5432"]').disabled, false);
  assert.equal(row(5432).querySelector('[title="Restart on :5432"]').disabled, false);
  assert.equal(row(53).querySelector('[title="Protected system process"]').disabled, true);
  assert.equal(row(53).querySelector('.col-pid').textContent, '—');
  assert.match(row(53).textContent, /Bound/);
  assert.ok(row(53).querySelector('.protocol.udp'));
  assert.ok(row(53).querySelector('[aria-label="System process"]'));
  await page.unmount();
});

test('an identical scan draws no row again; a changed record redraws only its row', async () => {
  const backend = scriptedBackend({ entries: sample() });
  const page = await renderApp({ backend, storage: storageWith() });
  const rows = watchRowDrawings();
  try {
    await click(page.$('.refresh-button'));
    assert.deepEqual(rows.drawn, []);
    backend.entries = sample();
    backend.entries[2].cpu = 12.5;
    await click(page.$('.refresh-button'));
    assert.deepEqual(rows.drawn, ['TCP:0.0.0.0:8080:5173']);
  } finally {
    rows.stop();
  }
  await page.unmount();
});

test('a changed preference is stored before the page draws again, so a reload right after keeps it', async () => {
  const backend = scriptedBackend({ entries: [] });
  const storage = memoryStorage();
  const page = await renderApp({ backend, storage });
  await click(byText(page.root, '.nav-item', 'Settings'));
  const select = page.$('select[aria-label="Refresh interval"]');
  select.value = '5';
  select.dispatchEvent(new window.Event('change', { bubbles: true }));
  assert.equal(JSON.parse(storage.data.get('kv-settings')).refreshInterval, 5, 'no drawing or effect has run yet');
  await flush();
  assert.equal(page.$('select[aria-label="Refresh interval"]').value, '5');
  await page.unmount();
});

test('the settings screen stores each preference; the interval restarts the loop', async () => {
  const backend = scriptedBackend({ entries: [] });
  const storage = storageWith({ 'kv-settings': '[1,2]' });
  const page = await renderApp({ backend, storage });
  assert.equal(JSON.parse(storage.data.get('kv-settings')).refreshInterval, 2, 'invalid stored settings are replaced at once');
  await click(byText(page.root, '.nav-item', 'Settings'));
  const select = (label) => page.$(`select[aria-label="${label}"]`);
  assert.deepEqual([...select('Refresh interval').options].map((o) => o.textContent), ['1 second', '2 seconds', '5 seconds', '10 seconds']);
  backend.calls.length = 0;
  await choose(select('Refresh interval'), '10');
  assert.equal(JSON.parse(storage.data.get('kv-settings')).refreshInterval, 10);
  assert.deepEqual(backend.calls, [['timeline_monitoring', true], ['scan_ports', true]]);
  assert.equal(page.$('[aria-label="Custom editor executable"]'), null);
  await choose(select('Preferred Editor'), 'custom');
  await type(page.$('[aria-label="Custom editor executable"]'), '/opt/ed/bin/ed');
  await choose(select('Preferred Editor'), 'zed');
  assert.equal(page.$('[aria-label="Custom editor executable"]'), null);
  const stored = JSON.parse(storage.data.get('kv-settings'));
  assert.equal(stored.customEditor, '/opt/ed/bin/ed');
  assert.equal(stored.preferredEditor, 'zed');
  await choose(select('Default browser protocol'), 'https');
  await click(page.$('[aria-label="Confirm before kill"]'));
  assert.equal(page.$('[aria-label="Launch at startup unavailable"]').disabled, true);
  const after = JSON.parse(storage.data.get('kv-settings'));
  assert.equal(after.protocol, 'https');
  assert.equal(after.confirmKill, false);
  assert.equal([...select('Preferred Terminal').options].length, 8, 'every terminal while none is detected');
  await page.unmount();
});

test('detected applications, asked once at start, mark editors and narrow the terminals', async () => {
  const backend = scriptedBackend({ entries: [] });
  let asked = 0;
  backend.projectApplications = async () => { asked += 1; return { editors: ['vscode'], terminals: ['terminal', 'iterm'] }; };
  const page = await renderApp({ backend, storage: storageWith({ 'kv-settings': '{"preferredTerminal":"warp"}' }) });
  await click(byText(page.root, '.nav-item', 'Settings'));
  await click(byText(page.root, '.nav-item', 'Ports'));
  await click(byText(page.root, '.nav-item', 'Settings'));
  assert.equal(asked, 1);
  const labels = (name) => [...page.$(`select[aria-label="${name}"]`).options].map((o) => o.textContent);
  assert.deepEqual(labels('Preferred Terminal'), ['System default', 'Terminal', 'iTerm2', 'Warp']);
  assert.equal(labels('Preferred Editor')[0], 'Auto detect');
  assert.ok(labels('Preferred Editor').includes('VS Code · detected'));
  await page.unmount();
});

test('the uptime column moves on with the clock: seconds under a minute, then whole minutes', async (t) => {
  t.mock.timers.enable({ apis: ['setInterval', 'setTimeout', 'Date'], now: 1_700_000_000_000 });
  const backend = scriptedBackend({ entries: [entry({ startedAt: 1_700_000_000 - 57 }), entry({ port: 8080, pid: 81, startedAt: 1_700_000_000 - 7_200 })] });
  const page = await renderApp({ backend, storage: storageWith() });
  const uptimes = () => page.$$('td.col-uptime').map((cell) => cell.textContent);
  // The clock moves the uptime texts alone: no row is drawn again for a tick.
  const rows = watchRowDrawings();
  try {
    assert.deepEqual(uptimes(), ['57s', '2h 0m']);
    const [young, old] = page.$$('td.col-uptime .uptime-text').map((cell) => cell.firstChild);
    await act(() => t.mock.timers.tick(1000));
    assert.deepEqual(uptimes(), ['58s', '2h 0m']);
    const [youngNow, oldNow] = page.$$('td.col-uptime .uptime-text').map((cell) => cell.firstChild);
    assert.ok(youngNow !== young && young.data === '57s', 'a changed text is a new node, the old one left as it was');
    assert.equal(oldNow, old, 'an unchanged text keeps its node');
    await act(() => t.mock.timers.tick(2000));
    assert.deepEqual(uptimes(), ['1m', '2h 0m']);
    await act(() => t.mock.timers.tick(60_000));
    assert.deepEqual(uptimes(), ['2m', '2h 1m']);
    assert.deepEqual(rows.drawn, []);
  } finally {
    rows.stop();
    t.mock.timers.reset();
    await page.unmount();
  }
});
