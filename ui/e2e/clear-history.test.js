// Clear History against the real backend through the loopback bridge: two recognised servers the
// test starts leave runs in Run History and claims and releases in the Port Timeline; one command
// is pinned. After the storage footer's Clear History, the port's timeline is empty, the unpinned
// command is gone from Run History and the pinned one stays as a saved command. As root, as the
// other recovery roads; the servers are stopped by their pids.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser } from './support/browser.js';
import { startPage } from './support/page-source.js';
import { recoveryRoadsUnavailable } from './support/test-bridge.js';
import { serveFixture } from './support/serve-fixture.js';
import { findRow } from './support/rows.js';

let source;
let browser;
let servers;
const skip = recoveryRoadsUnavailable();

before(async () => {
  if (skip) return;
  servers = await serveFixture();
  source = await startPage({ requireBridge: true });
  browser = await launchBrowser({ width: 1440, height: 940 });
});

after(async () => {
  await browser?.close();
  await source?.close();
  await servers?.stop();
});

/** The recorded command of `port` once a scan has recorded a run of it. */
async function recordedCommand(port) {
  const until = Date.now() + 90000;
  for (;;) {
    const answer = await source.bridge.invoke('recovery_history', { query: {} });
    if (!answer.ok) throw new Error(`Run History answered an error: ${answer.error}`);
    const command = answer.value.commands.find((c) => c.runCount > 0 && (c.typicalPorts ?? []).includes(port));
    if (command) return command;
    if (Date.now() > until) throw new Error(`no run of :${port} was recorded`);
    await new Promise((resolve) => setTimeout(resolve, 500));
  }
}

test('Clear History: the dialog, the port\'s timeline and runs gone, the pinned command kept as a saved command', async (t) => {
  if (skip) return t.skip(skip);
  const page = await source.open(browser.context);
  await page.locator('tbody tr[data-id]').first().waitFor({ timeout: 60000 });
  const [first, second] = [await servers.httpServer(), await servers.httpServer()];
  const [pinnedPort, otherPort] = [first.port, second.port];
  const pinned = await recordedCommand(pinnedPort);
  await recordedCommand(otherPort);
  const pin = await source.bridge.invoke('recovery_pin_command', { port: pinnedPort, id: pinned.launchContext.id, pinned: true });
  assert.ok(pin.ok, pin.error);
  // Each row is seen on the page before its server stops, and seen to go after.
  for (const port of [pinnedPort, otherPort]) await (await findRow(page, port)).waitFor({ timeout: 60000 });
  for (const { pid } of [first, second]) process.kill(pid, 'SIGTERM');
  for (const { port, pid } of [first, second]) await (await findRow(page, port, pid)).waitFor({ state: 'detached', timeout: 30000 });

  await page.locator('.nav-item', { hasText: 'History' }).click();
  const card = (port) => page.locator('.command-list .command-history-card', { hasText: `:${port}` });
  await card(otherPort).waitFor({ timeout: 30000 });
  await card(pinnedPort).waitFor();
  assert.doesNotMatch(await card(pinnedPort).locator('.command-meta').textContent(), /Saved command/);

  await page.locator('[aria-label="History mode"] [role="tab"]', { hasText: 'Port Timeline' }).click();
  await page.locator('input[aria-label="Timeline port"]').fill(String(pinnedPort));
  await page.locator('.timeline-event.port_released').first().waitFor({ timeout: 30000 });
  await page.locator('.timeline-storage button', { hasText: 'Clear History' }).click();
  const dialog = page.locator('[role="dialog"][aria-label="Clear port history"]');
  assert.equal(await dialog.locator('h2').textContent(), 'Clear port history?');
  assert.equal(await dialog.locator('p').textContent(),
    'This removes all saved events, monitoring sessions and command run history. Saved commands, recovery commands and pins stay. Recording will continue from the next scan if enabled.');
  await dialog.locator('button', { hasText: 'Delete all history' }).click();
  await dialog.waitFor({ state: 'detached' });
  await page.locator('.timeline-events .empty-state h3', { hasText: 'No matching activity yet.' }).waitFor({ timeout: 60000 });
  assert.equal(await page.locator('.timeline-event').count(), 0);

  await page.locator('[aria-label="History mode"] [role="tab"]', { hasText: 'Run History' }).click();
  await card(pinnedPort).locator('.command-meta', { hasText: 'Saved command' }).waitFor({ timeout: 60000 });
  await card(otherPort).waitFor({ state: 'detached', timeout: 60000 });
  const history = await source.bridge.invoke('recovery_history', { query: {} });
  assert.deepEqual(history.value.commands.filter((c) => c.launchContext.id === pinned.launchContext.id)
    .map((c) => [c.runCount, c.pinnedPorts]), [[0, [pinnedPort]]]);
  assert.equal(history.value.runs.filter((r) => r.observedPorts.some((p) => [pinnedPort, otherPort].includes(p.port))).length, 0);
  await page.close();
});
