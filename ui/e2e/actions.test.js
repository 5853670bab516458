// Acting on a listener the test started, through the real backend behind the loopback bridge.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser } from './support/browser.js';
import { startPage } from './support/page-source.js';
import { startListener } from './support/listener.js';
import { findRow } from './support/rows.js';

let source;
let browser;
const listeners = [];
const skip = !(await import('./support/test-bridge.js')).testBridgeAvailable() && 'the loopback test bridge is not built';

before(async () => {
  if (skip) return;
  source = await startPage({ requireBridge: true });
  browser = await launchBrowser({ width: 1440, height: 940 });
});

after(async () => {
  for (const listener of listeners) await listener.stop();
  await browser?.close();
  await source?.close();
});

async function listen() {
  const listener = await startListener();
  listeners.push(listener);
  return listener;
}


test('the palette finds the port and opens its drawer', { skip }, async () => {
  const listener = await listen();
  const page = await source.open(browser.context);
  await (await findRow(page, listener.port)).waitFor({ timeout: 60000 });
  await page.keyboard.press('Control+k');
  await page.keyboard.type(`find port ${listener.port}`);
  const option = page.locator('.palette-option', { hasText: `${listener.port}  ·` });
  await option.waitFor();
  await option.click();
  const drawer = page.locator('.drawer');
  await drawer.waitFor();
  assert.match(await drawer.textContent(), new RegExp(`Process ID\\s*${listener.pid}`));
  await page.keyboard.press('Escape');
  await drawer.waitFor({ state: 'detached' });
  await page.close();
});

test('the drawer shows the test process command line', { skip }, async () => {
  const listener = await listen();
  const page = await source.open(browser.context);
  const row = await findRow(page, listener.port);
  await row.waitFor({ timeout: 60000 });
  await row.click();
  await page.locator('.drawer-command', { hasText: 'python3 -c' }).waitFor({ timeout: 30000 });
  await page.close();
});

test('Check Port shows the port in use, then available once the listener stops', { skip }, async () => {
  const listener = await listen();
  const page = await source.open(browser.context);
  await (await findRow(page, listener.port)).waitFor({ timeout: 60000 });
  await page.locator('.nav-item', { hasText: 'Check a port' }).click();
  await page.fill('[aria-label="Port number"]', String(listener.port));
  await page.locator('.check-result', { hasText: `PID ${listener.pid}` }).waitFor();
  await listener.stop();
  await page.locator('.availability h3', { hasText: `Port ${listener.port} is available` }).waitFor({ timeout: 60000 });
  await page.close();
});

test('stopping a listener through its row, the confirmation and the toast', { skip }, async () => {
  const listener = await listen();
  const page = await source.open(browser.context);
  const row = await findRow(page, listener.port);
  await row.waitFor({ timeout: 60000 });
  await row.locator('.kill-icon').click();
  const dialog = page.locator('[aria-label="Confirm process termination"]');
  await dialog.waitFor();
  assert.match(await dialog.textContent(), new RegExp(`PID ${listener.pid}.*Affected ports: :${listener.port}`));
  await dialog.locator('button', { hasText: 'Stop process' }).click();
  await page.locator('.toast', { hasText: `Termination signal sent to python3 (${listener.pid})` }).waitFor({ timeout: 60000 });
  await row.waitFor({ state: 'detached', timeout: 60000 });
  await page.close();
});
