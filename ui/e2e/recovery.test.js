// The recovery roads of the page against the real backend through the loopback bridge, which
// relaunches as the application's supervisor does: restart from a row with the live progress
// panel, a restart that fails after 5 s, Run History with pin and Run Again, Favorites, and the
// launch section's terminal. As root (a relaunched server may be anyone's), with servers that
// launch recognition knows; every server, relaunched ones too, is stopped by its pid at the end.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { launchBrowser } from './support/browser.js';
import { startPage } from './support/page-source.js';
import { recoveryRoadsUnavailable } from './support/test-bridge.js';
import { alive, serveFixture } from './support/serve-fixture.js';
import { findRow } from './support/rows.js';

let source;
let browser;
let servers;
let terminal;
const skip = recoveryRoadsUnavailable();

before(async () => {
  if (skip) return;
  servers = await serveFixture();
  terminal = await servers.fakeTerminal();
  source = await startPage({ requireBridge: true, env: { PATH: `${terminal.bin}:${process.env.PATH}` } });
  browser = await launchBrowser({ width: 1440, height: 940 });
});

after(async () => {
  await browser?.close();
  await source?.close();
  await servers?.stop();
});

/** The row of `port` once the backend knows how its process was launched (Restart enabled). */
async function restartableRow(page, port) {
  const row = await findRow(page, port);
  await row.locator(`[aria-label="Restart service on port ${port}"]:not([disabled])`).waitFor({ timeout: 90000 });
  return row;
}

const pidOf = async (row) => Number((await row.locator('.col-pid').textContent()).trim());

test('restart from the row: the panel follows the restart, then the toast and the new pid', async (t) => {
  if (skip) return t.skip(skip);
  // The server takes 1.5 s to exit, so the panel's 700 ms poll sees more than one step.
  const { port, pid: old } = await servers.scriptServer('linger=1500\n');
  const page = await source.open(browser.context);
  const row = await restartableRow(page, port);
  assert.equal(await pidOf(row), old);
  await row.locator(`[aria-label="Restart service on port ${port}"]`).click();
  const dialog = page.locator('[aria-label="Confirm command recovery"]');
  await dialog.waitFor();
  // Every message the panel shows while the dialog is open.
  await page.evaluate(() => {
    window.__seenMessages = [];
    const seen = () => {
      const text = document.querySelector('[aria-label="Confirm command recovery"] .recovery-message')?.textContent;
      if (text && window.__seenMessages.at(-1) !== text) window.__seenMessages.push(text);
    };
    window.__seenTimer = setInterval(seen, 50);
  });
  await dialog.locator('button', { hasText: /^\s*Restart\s*$/ }).click();
  const toast = page.locator('.toast:not(.toast-error)', { hasText: 'Restarted successfully.' });
  await toast.waitFor({ timeout: 90000 });
  const text = (await toast.textContent()).trim();
  const arrow = /→ (\d+)/.exec(text);
  if (arrow) servers.track(Number(arrow[1]));
  const match = /^Restarted successfully\. PID (\d+) → (\d+)\. Verified ports (\d+)\.$/.exec(text);
  assert.ok(match, text);
  assert.equal(Number(match[1]), old);
  assert.equal(Number(match[3]), port);
  const relaunched = Number(match[2]);
  servers.track(relaunched);
  const seen = await page.evaluate(() => { clearInterval(window.__seenTimer); return window.__seenMessages; });
  assert.ok(seen.length >= 2, `the panel's message changed while the dialog was open: ${JSON.stringify(seen)}`);
  assert.ok(seen.every((message) => !/^[A-Z_]+$/.test(message)), 'the panel shows messages, not states');
  await page.waitForFunction(([p, pid]) => [...document.querySelectorAll('tbody tr[data-id]')]
    .some((r) => r.querySelector('.port-number').textContent === String(p) && r.querySelector('.col-pid').textContent === String(pid)), [port, relaunched], { timeout: 30000 });
  assert.equal(alive(old), false);
  await page.close();
});

test('a server that ignores SIGTERM: the restart fails after 5 s, its text in an error toast, the dialog open', async (t) => {
  if (skip) return t.skip(skip);
  const { port, pid: trapped } = await servers.scriptServer('trap=1\n');
  const page = await source.open(browser.context);
  const row = await restartableRow(page, port);
  await row.locator(`[aria-label="Restart service on port ${port}"]`).click();
  const dialog = page.locator('[aria-label="Confirm command recovery"]');
  const started = Date.now();
  await dialog.locator('button', { hasText: /^\s*Restart\s*$/ }).click();
  const failure = page.locator('.toast-error');
  await failure.waitFor({ timeout: 60000 });
  assert.ok(Date.now() - started >= 5000, 'the backend waited the full 5 s');
  assert.equal((await failure.textContent()).trim(), 'The process tree did not exit. Inspect it before using Kill & Relaunch.');
  assert.ok(await dialog.isVisible(), 'the dialog stays open');
  await dialog.locator('.recovery-message').waitFor();
  assert.ok(alive(trapped));
  await page.keyboard.press('Escape');
  await page.close();
});

test('Run History lists the command, pins it on a watched port; Run Again brings it back; Favorites follows', async (t) => {
  if (skip) return t.skip(skip);
  const { port, pid } = await servers.httpServer();
  const page = await source.open(browser.context);
  const row = await restartableRow(page, port);
  await row.locator(`[aria-label="Watch port ${port}"]`).click();
  await page.locator('.nav-item', { hasText: 'History' }).first().click();
  const card = page.locator('.command-list .command-history-card', { hasText: `:${port}` }).first();
  await card.waitFor({ timeout: 30000 });
  assert.match(await card.textContent(), /http\.server/);
  await card.locator('button', { hasText: 'Details' }).click();
  const details = page.locator('[role="dialog"][aria-label^="Run details for"]');
  await details.locator('button', { hasText: 'Pin as Default Command' }).click();
  await page.locator('.toast', { hasText: `Pinned default command for :${port}.` }).waitFor();
  await details.locator('button', { hasText: 'Unpin Default Command' }).waitFor();
  await page.keyboard.press('Escape');

  await page.locator('.nav-item', { hasText: 'Favorites' }).first().click();
  const favorite = page.locator(`.favorite-memory-card[data-port="${port}"]`);
  await favorite.locator('.watch-badge', { hasText: 'IN USE' }).waitFor({ timeout: 30000 });

  process.kill(pid, 'SIGTERM');
  await favorite.locator('.section-label', { hasText: /PINNED COMMAND|LAST COMMAND/ }).waitFor({ timeout: 60000 });
  await page.locator('.nav-item', { hasText: 'History' }).first().click();
  const stopped = page.locator('.command-list .command-history-card', { hasText: `:${port}` }).first();
  await stopped.locator('button', { hasText: 'Run Again' }).waitFor({ timeout: 60000 });
  await stopped.locator('button', { hasText: 'Run Again' }).click();
  // The pin's toast (":PORT" too) may still show; wait for the run's own answer, or a failure.
  const answer = page.locator('.toast', { hasText: `Verified ports :${port}.` }).or(page.locator('.toast-error')).first();
  await answer.waitFor({ timeout: 90000 });
  assert.match(await answer.textContent(), new RegExp(`started\\. Verified ports :${port}\\.`));
  await page.locator('.nav-item', { hasText: 'Ports' }).first().click();
  const back = await findRow(page, port);
  await back.waitFor({ timeout: 30000 });
  const relaunched = await pidOf(back);
  servers.track(relaunched);
  assert.notEqual(relaunched, pid);
  await page.close();
});

test('the launch section opens a terminal in the entry\'s directory', async (t) => {
  if (skip) return t.skip(skip);
  const { port } = await servers.httpServer();
  const page = await source.open(browser.context);
  const row = await restartableRow(page, port);
  await row.click();
  const section = page.locator('[aria-label="Launch context"]');
  await section.locator('button', { hasText: 'Open Terminal Here' }).click();
  // The fake terminal writes its record once it runs.
  let record = null;
  for (const until = Date.now() + 60000; record === null && Date.now() < until;) {
    record = await readFile(terminal.record, 'utf8').catch(() => null);
    if (record === null) await new Promise((resolve) => setTimeout(resolve, 100));
  }
  assert.ok(record, 'the fake terminal ran');
  assert.equal(record.split('\n')[0], servers.project);
  await page.close();
});
