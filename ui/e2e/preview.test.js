// The browser preview in Chromium, served the way make preview serves it: the sample workspace,
// a simulated stop and the simulated conflict flow, without one request to /ipc; usage reporting
// to a loopback fake collector when the preview is built with one; and nothing reported or stored
// where the window's bridge is present.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { buildPage } from '../scripts/build.js';
import { launchBrowser } from './support/browser.js';
import { startStaticServer } from './support/static-server.js';
import { fakeBridgeScript } from './support/fake-bridge.js';
import { startTestBridge, testBridgeAvailable } from './support/test-bridge.js';
import { rowFor } from './support/rows.js';

const KEY = 'e2e-preview-key';
const DISCLOSURE = 'This preview reports anonymous usage. The desktop app sends nothing.';
const FLUSH_WAIT_MS = 5000;

/** A collection service on 127.0.0.1 that keeps every request it receives. */
async function startCollector() {
  const received = [];
  const server = http.createServer((request, response) => {
    let body = '';
    request.on('data', (chunk) => { body += chunk; });
    request.on('end', () => {
      received.push({ method: request.method, path: request.url, type: request.headers['content-type'], cookie: request.headers.cookie ?? null,
        origin: request.headers.origin ?? null, body });
      // A collector answers the page's origin, or the browser hides the answer from it.
      response.writeHead(202, { 'Access-Control-Allow-Origin': '*' }).end();
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    received,
    endpoint: `http://127.0.0.1:${server.address().port}/api/collect`,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

let out;
let collector;
let plain;
let reporting;
let browser;

before(async () => {
  out = await mkdtemp(path.join(tmpdir(), 'kelvane-preview-e2e-'));
  collector = await startCollector();
  await buildPage({ outDir: path.join(out, 'plain') });
  await buildPage({ outDir: path.join(out, 'reporting'), reporting: { endpoint: collector.endpoint, key: KEY } });
  plain = await startStaticServer({ dist: path.join(out, 'plain') });
  reporting = await startStaticServer({ dist: path.join(out, 'reporting') });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await plain?.close();
  await reporting?.close();
  await collector?.close();
  if (out) await rm(out, { recursive: true, force: true });
});

/** A new page on `url` that records every request it makes. */
async function open(url, { init = null } = {}) {
  const page = await browser.context.newPage();
  const requests = [];
  page.on('request', (request) => requests.push(new URL(request.url())));
  if (init) await page.addInitScript(init);
  await page.goto(url);
  return { page, requests };
}

const storedKeys = (page) => page.evaluate(() => [...Object.keys(localStorage), ...Object.keys(sessionStorage)]);

test('the preview shows the sample workspace, stops a sample process for show and sends nothing to /ipc', async () => {
  const { page, requests } = await open(plain.url);
  await rowFor(page, 5173).waitFor();
  for (const port of [3000, 3001, 5173, 5432, 6379, 8000, 8080, 9090, 27017, 5353]) assert.equal(await rowFor(page, port).count(), 1, `port ${port}`);
  assert.equal(await rowFor(page, 631).count(), 2, 'cupsd on two addresses');
  assert.equal(await page.locator('tbody tr[data-id]').count(), 12);
  await page.getByText('PREVIEW WORKSPACE').waitFor();

  await page.locator('[aria-label="More actions for port 5173"]').click();
  await page.getByRole('menuitem', { name: 'Kill process' }).click();
  const dialog = page.locator('[aria-label="Confirm process termination"]');
  await dialog.getByText('Preview only. No real process will be affected.').waitFor();
  await dialog.getByRole('button', { name: 'Stop process' }).click();
  await page.locator('.toast', { hasText: 'Preview: vite stopped. No real process was affected.' }).waitFor();
  await rowFor(page, 5173).waitFor({ state: 'detached' });
  assert.equal(await rowFor(page, 3000).count(), 1);

  // A protected process is refused before anything is asked.
  await page.locator('[aria-label="More actions for port 5353"]').click();
  assert.equal(await page.getByRole('menuitem', { name: 'Kill process' }).isDisabled(), true);
  await page.keyboard.press('Escape');

  assert.deepEqual(requests.filter((url) => url.pathname === '/ipc'), []);
  assert.deepEqual([...new Set(requests.map((url) => url.origin))], [new URL(plain.url).origin], 'no request leaves the page’s own server');
  assert.deepEqual((await storedKeys(page)).filter((key) => key.startsWith('tm_')), []);
  await page.close();
});

test('every page of the preview draws from the samples without a script error', async () => {
  const { page, requests } = await open(plain.url);
  const errors = [];
  page.on('pageerror', (error) => errors.push(String(error)));
  page.on('console', (message) => { if (message.type() === 'error') errors.push(message.text()); });
  await rowFor(page, 5173).waitFor();
  for (const name of ['Overview', 'Processes', 'Projects', 'Favorites', 'Autopilot', 'Check a port', 'Settings', 'History']) {
    await page.locator('.nav-item', { hasText: name }).first().click();
    await page.waitForTimeout(300);
  }
  // History opens on Run History: the two sample commands; the Port Timeline shows the recurrence.
  await page.locator('.command-history-card', { hasText: 'pnpm dev' }).first().waitFor();
  assert.ok(await page.locator('.command-history-card', { hasText: 'npm run dev' }).count() >= 1);
  await page.getByRole('tab', { name: 'Port Timeline' }).click();
  await page.getByText('Port 5173 keeps returning').waitFor();
  assert.deepEqual(errors, []);
  assert.deepEqual(requests.filter((url) => url.pathname === '/ipc'), []);
  await page.close();
});

test('the simulated conflict: Kill & Retry on an unresponsive owner needs force, then resolves', async () => {
  const { page, requests } = await open(plain.url);
  await rowFor(page, 5173).waitFor();
  await page.locator('.nav-item', { hasText: 'Autopilot' }).first().click();
  const scenario = page.getByLabel('Conflict preview scenario');
  await scenario.waitFor();
  await scenario.selectOption('unresponsive');
  await page.getByRole('button', { name: /Simulate a conflict/ }).click();
  const card = page.locator('.conflict-card', { hasText: 'Port 5173 is already occupied' });
  await card.waitFor();
  await card.getByRole('button', { name: /^Kill & Retry/ }).click();
  await page.locator('[aria-label="Confirm conflict recovery"]').getByRole('button', { name: 'Confirm Kill & Retry' }).click();
  await card.getByText('Graceful termination did not free the port. Force termination will never happen automatically.').waitFor();
  await card.getByRole('button', { name: /Force Kill & Retry/ }).click();
  const approval = page.locator('[aria-label="Confirm conflict recovery"]');
  await approval.getByRole('checkbox').check();
  await approval.getByRole('button', { name: 'Confirm Force Kill & Retry' }).click();
  await page.locator('.conflict-card.resolved').getByText('Preview: your retried command is listening on port 5173. No real process was affected.').waitFor();

  // The database sample: no alternate port, a kill needs the acknowledgement, the owner cannot be restarted.
  await scenario.selectOption('database');
  await page.getByRole('button', { name: /Simulate a conflict/ }).click();
  const database = page.locator('.conflict-card', { hasText: 'Port 5432 is already occupied' });
  await database.waitFor();
  assert.equal(await database.getByRole('button', { name: 'Alternate port unavailable' }).isDisabled(), true);
  assert.equal(await database.getByRole('button', { name: 'Restart Owner' }).isDisabled(), true);
  await database.getByRole('button', { name: /^Kill & Retry/ }).click();
  const confirm = approval.getByRole('button', { name: 'Confirm Kill & Retry' });
  assert.equal(await confirm.isDisabled(), true, 'HIGH risk: the box comes first');
  await approval.getByRole('checkbox').check();
  assert.equal(await confirm.isDisabled(), false);
  await approval.getByRole('button', { name: 'Cancel' }).click();
  assert.deepEqual(requests.filter((url) => url.pathname === '/ipc'), []);
  await page.close();
});

test('built with a loopback collector: one batch as text/plain, the disclosure in place of the three claims', async () => {
  collector.received.length = 0;
  const { page } = await open(reporting.url);
  await rowFor(page, 5173).waitFor();
  const note = await page.locator('.local-note').textContent();
  assert.ok(note.includes(DISCLOSURE) && !note.includes('no telemetry'), note);
  await page.locator('.help-link').click();
  assert.ok((await page.locator('.help-tip').last().textContent()).includes(DISCLOSURE));
  await page.locator('[aria-label="Close help"]').click();

  const deadline = Date.now() + FLUSH_WAIT_MS + 5000;
  while (collector.received.length === 0 && Date.now() < deadline) await page.waitForTimeout(200);
  assert.equal(collector.received.length, 1, 'one batch');
  const [batch] = collector.received;
  assert.deepEqual([batch.method, batch.path, batch.type, batch.cookie], ['POST', '/api/collect', 'text/plain;charset=UTF-8', null]);
  const body = JSON.parse(batch.body);
  assert.deepEqual(Object.keys(body), ['projectKey', 'key', 'events']);
  assert.deepEqual([body.projectKey, body.key], ['kelvane', KEY]);
  const [start, view, ...measures] = body.events;
  assert.deepEqual([start, view].map((event) => [event.event, event.path]), [['session_start', '/ports'], ['page_view', '/ports']]);
  assert.deepEqual([view.browser, view.operatingSystem, view.deviceType], ['Chrome', 'Linux', 'desktop']);
  // Two seconds after load: time to first byte and the load event's end, each with its duration.
  for (const measure of measures) {
    assert.equal(measure.event, 'performance');
    assert.ok(['TTFB', 'page_load'].includes(measure.properties.metric), measure.properties.metric);
    assert.equal(measure.durationMs, measure.properties.value);
  }
  assert.ok((await storedKeys(page)).includes('tm_anon_kelvane'));

  // A page change is a page view in the next batch; the Settings screen discloses too.
  await page.locator('.nav-item', { hasText: 'Settings' }).first().click();
  const settings = await page.locator('.settings-privacy').textContent();
  assert.ok(settings.includes(DISCLOSURE) && !/telemetry|analytics/i.test(settings), settings);
  while (collector.received.length < 2 && Date.now() < deadline + FLUSH_WAIT_MS) await page.waitForTimeout(200);
  assert.deepEqual(JSON.parse(collector.received[1].body).events.map((event) => [event.event, event.path]), [['page_view', '/settings']]);

  assert.ok(collector.received.every((request) => request.origin === new URL(reporting.url).origin), 'each batch names the page it came from');
  // Leaving the page may send one last beacon, later still: a later test tells batches apart by origin.
  await page.close();
});

test('with the window’s bridge present the same bundle reports nothing and stores no "tm_" key', async (t) => {
  collector.received.length = 0;
  // An origin of its own, so that nothing stored by the test before is read here.
  const server = await startStaticServer({ dist: path.join(out, 'reporting') });
  t.after(() => server.close());
  const { page, requests } = await open(server.url, { init: fakeBridgeScript() });
  await page.getByText('LOCAL MACHINE').waitFor();
  assert.match(await page.locator('.local-note').textContent(), /No accounts, no telemetry\./);
  await page.waitForTimeout(FLUSH_WAIT_MS + 1500);
  await page.evaluate(() => document.dispatchEvent(new Event('visibilitychange')));
  // A closed page of the test before may still send its last batch; none comes from any other page.
  assert.deepEqual(collector.received.filter((request) => request.origin !== new URL(reporting.url).origin), []);
  assert.deepEqual(requests.filter((url) => url.origin !== new URL(server.url).origin), []);
  assert.deepEqual((await storedKeys(page)).filter((key) => key.startsWith('tm_')), []);
  await page.close();
});

test('the page behind the loopback bridge sends nothing but its commands and stores no "tm_" key', { skip: !testBridgeAvailable() && 'the loopback test bridge is not built' }, async () => {
  const bridge = await startTestBridge();
  try {
    await bridge.prepare(browser.context);
    const { page, requests } = await open(bridge.url);
    await page.getByText('LOCAL MACHINE').waitFor();
    await page.waitForTimeout(FLUSH_WAIT_MS + 1500);
    assert.deepEqual([...new Set(requests.map((url) => url.origin))], [new URL(bridge.url).origin]);
    assert.ok(requests.some((url) => url.pathname === '/ipc'), 'the window’s page talks to its backend');
    assert.deepEqual((await storedKeys(page)).filter((key) => key.startsWith('tm_')), []);
    await page.close();
  } finally {
    await browser.context.setExtraHTTPHeaders({});
    await bridge.close();
  }
});
