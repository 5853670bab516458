// The Port Timeline against the real backend through the loopback bridge: a listener the test
// starts and stops shows its claim and release rows, the event filter and a search for its pid
// find them, and the drawer's View Timeline opens History on its port.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser } from './support/browser.js';
import { startPage } from './support/page-source.js';
import { startListener } from './support/listener.js';
import { testBridgeAvailable } from './support/test-bridge.js';
import { findRow } from './support/rows.js';
import { startOnPortWithoutPast, timelineHas } from './support/port-history.js';

let source;
let browser;
let listener;
const skip = !testBridgeAvailable() && 'the loopback test bridge is not built';

before(async () => {
  if (skip) return;
  source = await startPage({ requireBridge: true });
  browser = await launchBrowser({ width: 1440, height: 940 });
});

after(async () => {
  await listener?.stop();
  await browser?.close();
  await source?.close();
});

const event = (page, type) => page.locator(`.timeline-event.${type}`);

test('a listener\'s claim and release rows, the filter, a search for its pid and View Timeline', { skip }, async () => {
  const page = await source.open(browser.context);
  // Started once the page scans, so that its first sighting is a claim, not an owner already
  // present when monitoring began; and on a port no other process held in the timeline, where it
  // would reclaim the port instead (support/port-history.js).
  await page.locator('tbody tr[data-id]').first().waitFor({ timeout: 60000 });
  listener = await startOnPortWithoutPast(page, {
    start: () => startListener(),
    async seen(started) {
      listener = started;
      await timelineHas(page, started.port, started.pid);
      return [started.pid];
    },
    stop: (started) => started.stop(),
  });
  const { port, pid } = listener;
  const row = await findRow(page, port);
  await row.waitFor({ timeout: 60000 });
  await row.click();
  await page.locator('.drawer button', { hasText: 'View Timeline' }).click();
  await page.locator('[aria-label="History mode"] [aria-selected="true"]', { hasText: 'Port Timeline' }).waitFor();
  assert.equal(await page.locator('input[aria-label="Timeline port"]').inputValue(), String(port));
  assert.match(await page.locator('.timeline-events h3', { hasText: 'History of' }).textContent(), new RegExp(`History of :${port}`));

  const claim = event(page, 'port_claimed');
  await claim.first().waitFor({ timeout: 60000 }).catch(async (error) => {
    throw new Error(`${error.message}\n${await page.locator('.timeline-workspace').textContent()}`);
  });
  assert.match(await claim.first().textContent(), new RegExp(`Port claimed:${port}.*PID ${pid}`, 's'));
  assert.match(await page.locator('.timeline-current').textContent(), new RegExp(`PID ${pid}`));

  await listener.stop();
  const release = event(page, 'port_released');
  await release.first().waitFor({ timeout: 60000 });
  assert.match(await release.first().textContent(), new RegExp(`Port released:${port}.*PID ${pid}`, 's'));

  await page.locator('select[aria-label="Timeline event type"]').selectOption('PORT_RELEASED');
  await page.waitForFunction(() => document.querySelectorAll('.timeline-event.port_claimed').length === 0
    && document.querySelectorAll('.timeline-event.port_released').length > 0, null, { timeout: 30000 });
  await page.locator('select[aria-label="Timeline event type"]').selectOption('');

  await page.locator('input[aria-label="Timeline port"]').fill('');
  await page.locator('input[aria-label="Search history"]').fill(String(pid));
  // Across all ports: other processes on this machine may match the digits too, so only this
  // pid's rows are looked at.
  await page.waitForFunction((p) => {
    const rows = [...document.querySelectorAll('.timeline-event')].filter((r) => r.textContent.includes(`PID ${p}`));
    return rows.some((r) => r.classList.contains('port_claimed')) && rows.some((r) => r.classList.contains('port_released'));
  }, pid, { timeout: 45000 });

  await page.locator('input[aria-label="Timeline port"]').fill('70000');
  await page.locator('.timeline-toolbar [role="alert"]', { hasText: 'Enter a port between 1 and 65535.' }).waitFor();

  await page.locator('.nav-item', { hasText: 'History' }).click();
  await page.locator('[aria-label="History mode"] [aria-selected="true"]', { hasText: 'Run History' }).waitFor();
  await page.close();
});
