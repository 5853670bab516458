// The Ports screen against the real backend through the loopback test bridge.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { bridgeSession, bridgeSkip as skip } from './support/bridge-session.js';
import { findRow, ownRow } from './support/rows.js';

const session = bridgeSession();

test('a listener the test starts appears with its port, pid and process; search and sort find it', { skip }, async () => {
  const page = await session.source.open(session.browser.context);
  // `:PORT` keeps that port's row alone.
  const row = await findRow(page, session.listener.port);
  await row.waitFor({ timeout: 60000 });
  assert.equal(await page.locator('tbody tr[data-id]').count(), 1);
  await assert.doesNotReject(row.locator('.col-pid', { hasText: String(session.listener.pid) }).waitFor());
  assert.match(await row.locator('.process-cell').textContent(), /python3/);

  // Free text runs through its port, pid and process name in that order.
  await page.fill('[aria-label="Search ports"]', `${session.listener.port} ${session.listener.pid} python3`);
  await row.waitFor();
  // A bare number is searched as text: the pid keeps its row, and no free-port card hides it.
  await page.fill('[aria-label="Search ports"]', String(session.listener.pid));
  await row.waitFor();
  assert.equal(await page.locator('.availability').count(), 0);
  await page.click('[aria-label="Clear search"]');

  await page.locator('th button', { hasText: 'PID' }).click();
  await page.locator('th button', { hasText: 'PID' }).click();
  const pids = await page.locator('tbody tr[data-id] .col-pid').allTextContents();
  const numeric = pids.filter((text) => /^\d+$/.test(text)).map(Number);
  assert.deepEqual(numeric, [...numeric].sort((a, b) => b - a), 'descending by pid');
  // The rows drawn are the top of the whole list: its first pid is no lower than the listener's.
  assert.ok(numeric[0] >= session.listener.pid, `${numeric[0]} first, the listener is ${session.listener.pid}`);
  await page.close();
});

test('the refresh interval chosen in Settings survives a reload', { skip }, async () => {
  const page = await session.source.open(session.browser.context);
  // The shortcut works once the page has drawn its frame; a loaded machine can take a while.
  await page.locator('.scan-interval').waitFor({ timeout: 60000 });
  await page.keyboard.press('Control+Comma');
  await page.selectOption('[aria-label="Refresh interval"]', '5');
  await page.reload();
  await page.locator('.scan-interval', { hasText: 'Updates every 5s' }).waitFor({ timeout: 60000 });
  await page.keyboard.press('Control+Comma');
  assert.equal(await page.inputValue('[aria-label="Refresh interval"]'), '5');
  await page.selectOption('[aria-label="Refresh interval"]', '2');
  await page.close();
});

test('a failing scan shows the error state and keeps the last list', { skip }, async () => {
  const page = await session.source.open(session.browser.context);
  await (await findRow(page, session.listener.port)).waitFor({ timeout: 60000 });
  // Every scan fails until "Try again" is pressed, the automatic ones too: the retry is the
  // first scan to reach the backend again.
  await page.evaluate(() => document.addEventListener('click', (event) => {
    if (event.target.closest('.error-banner button')) window.kelvaneRetried = true;
  }, true));
  // Scans are polls, posted to /ipc-kept after the generation of the answer the page holds and
  // answered after the answer's own generation (a new one here: 0 is never given).
  await page.route('**/ipc-kept', async (route) => {
    const body = route.request().postData() ?? '';
    const message = JSON.parse(body.slice(body.indexOf('\n') + 1));
    if (message.cmd !== 'scan_ports' || await page.evaluate(() => window.kelvaneRetried === true)) return route.continue();
    return route.fulfill({ contentType: 'application/json', body: `0\n${JSON.stringify({ ok: false, error: 'Socket scanner is unavailable. Restart Kelvane.' })}` });
  });
  await page.click('.refresh-button');
  const banner = page.locator('.error-banner');
  await banner.waitFor();
  assert.match(await banner.textContent(), /Unable to refresh ports.*Socket scanner is unavailable\. Restart Kelvane\./);
  assert.match(await page.locator('.status-bar').textContent(), /Scan error/);
  assert.match(await page.locator('.sidebar-status').textContent(), /Scan unavailable/);
  assert.equal(await ownRow(page, session.listener.port).count(), 1);
  await page.click('.error-banner button');
  await banner.waitFor({ state: 'detached' });
  // Waits for a handler still running, which would otherwise answer a request already let through.
  await page.unrouteAll({ behavior: 'wait' });
  await page.close();
});
