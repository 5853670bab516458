// The recovery screens in Chromium over a sample bridge that answers the recovery commands: the
// long Run History list drawn in view only, scrolled by the document; no card drawn again by an
// unchanged poll; the restart confirmation's live panel; Favorites following its port's owner.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser } from './support/browser.js';
import { startStaticServer } from './support/static-server.js';
import { recoveryBridgeScript, sampleCommand, sampleContext, sampleEntry } from './support/recovery-bridge.js';

let server;
let browser;

before(async () => {
  server = await startStaticServer();
  browser = await launchBrowser({ width: 1440, height: 940 });
});

after(async () => {
  await browser?.close();
  await server?.close();
});

async function open(options, { counts = false } = {}) {
  const page = await browser.context.newPage();
  if (counts) await page.addInitScript(() => { window.__kvRenderCounts = {}; });
  await page.addInitScript(recoveryBridgeScript(options));
  await page.goto(server.url);
  return page;
}

const frames = (page) => page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));

test('500 commands: the cards in view are drawn, the document scrolls to every one of them', async () => {
  const commands = Array.from({ length: 500 }, (_, i) => sampleCommand(`cmd-${String(i).padStart(3, '0')}`, { ago: 600 + i, port: 3000 + i }));
  const page = await open({ commands }, { counts: true });
  await page.locator('.nav-item', { hasText: 'History' }).first().click();
  await page.locator('.history-heading .count-badge', { hasText: '500' }).waitFor();
  const drawn = await page.locator('.command-list .command-history-card').count();
  assert.ok(drawn > 3 && drawn < 40, `${drawn} cards drawn of 500`);
  const inView = () => page.evaluate(() => [...document.querySelectorAll('.command-list .command-history-card')]
    .filter((card) => { const box = card.getBoundingClientRect(); return box.bottom > 0 && box.top < window.innerHeight; })
    .map((card) => card.getAttribute('aria-label').split(':')[0]));
  for (const fraction of [0.5, 1]) {
    await page.evaluate((f) => window.scrollTo(0, f * (document.documentElement.scrollHeight - window.innerHeight)), fraction);
    await frames(page);
    await page.waitForTimeout(50);
    await frames(page);
    const names = await inView();
    assert.ok(names.length >= 2, `cards in view at ${fraction}`);
    const indices = names.map((name) => Number(name.slice(4)));
    indices.forEach((value, i) => { if (i) assert.equal(value, indices[i - 1] + 1, 'cards in view follow the list'); });
    if (fraction === 1) assert.equal(indices.at(-1), 499, 'the last card is reachable');
  }
  // Every drawn card shows its own command (a card taking over another's elements keeps none of its texts).
  const wrong = await page.evaluate(() => [...document.querySelectorAll('.command-list .command-history-card')]
    .filter((card) => !card.querySelector('.command-text').textContent.endsWith(card.getAttribute('aria-label').split(':')[0])).length);
  assert.equal(wrong, 0);
  // A poll that changes nothing draws no card.
  const before = await page.evaluate(() => window.__kvRenderCounts['command-card']);
  const polls = await page.evaluate(() => window.__fakeRecovery.calls.filter(([cmd]) => cmd === 'recovery_history').length);
  // Two more polls asked: the first of them was asked a poll's interval before the second, and the
  // sample backend answers at once, so its answer has been drawn, or not drawn, by now.
  await page.waitForFunction((count) => window.__fakeRecovery.calls.filter(([cmd]) => cmd === 'recovery_history').length >= count,
    polls + 2, { timeout: 60000 });
  await frames(page);
  assert.equal(await page.evaluate(() => window.__kvRenderCounts['command-card']), before);
  await page.close();
});

test('the restart confirmation shows the live status while the restart runs, then the toast', async () => {
  const context = sampleContext('web', { command: 'python3 -m http.server 8000' });
  const entry = sampleEntry({ port: 8000, pid: 4321, process: 'python3', restartable: true, restartReason: 'Recorded launch', launch: context });
  const page = await open({ entries: [entry] });
  await page.evaluate(() => {
    const state = window.__fakeRecovery;
    state.restarts.web = { afterPolls: 4, message: 'Restarted successfully. PID 4321 → 4400. Verified ports :8000.' };
    const steps = ['Stopping the launch tree…', 'Waiting for the port to be released…', 'Relaunching…'];
    let step = 0;
    state.stepper = setInterval(() => { state.statuses.web = { state: 'X', message: steps[Math.min(step, 2)], oldPid: 4321, newPid: null, ports: [], output: '' }; step += 1; }, 600);
  });
  await page.locator('tbody tr[data-id]', { hasText: '8000' }).locator('[aria-label="Restart service on port 8000"]').click();
  const dialog = page.locator('[aria-label="Confirm command recovery"]');
  const clicked = await page.evaluate(() => performance.now());
  await dialog.locator('button', { hasText: 'Restart' }).click();
  const message = dialog.locator('.recovery-message');
  await message.waitFor({ timeout: 30000 });
  const first = await message.textContent();
  await page.waitForFunction((text) => document.querySelector('.recovery-message')?.textContent !== text, first, { timeout: 30000 });
  await page.locator('.toast', { hasText: 'Restarted successfully. PID 4321 → 4400. Verified ports :8000.' }).waitFor({ timeout: 30000 });
  await dialog.waitFor({ state: 'detached' });
  // The panel polls every 700 ms while it shows; the restart answers once four statuses were asked
  // after it began; how long the dialog stays open before and after depends on the machine. A busy page runs
  // single ticks late (the interval keeps its schedule, so the next gap is shorter), which moves
  // single gaps and, through a late first or last poll, the average a little; a second poller
  // would halve the average to 350 ms or less.
  const times = await page.evaluate(() => window.__fakeRecovery.calls.filter(([cmd]) => cmd === 'recovery_status').map((call) => call[2]));
  const gaps = times.slice(1).map((time, i) => time - times[i]);
  const spacing = `status polls ${gaps.map(Math.round).join(', ')} ms apart, at 700 ms`;
  assert.ok(gaps.length > 0 && (times.at(-1) - times[0]) / gaps.length >= 500, spacing);
  assert.ok(times.filter((time) => time >= clicked).length >= 3, `${times.length} status polls, four of them while the restart ran`);
  await page.close();
});

test('Favorites: IN USE while a process owns the port, then its last command', async () => {
  const owner = sampleEntry({ port: 8000, pid: 4321, process: 'python3', serviceName: 'HTTP server', command: ['python3', '-m', 'http.server', '8000'] });
  const command = sampleCommand('site', { port: 8000, ctx: { command: 'python3 -m http.server 8000', executable: '/usr/bin/python3', args: ['-m', 'http.server', '8000'] } });
  const page = await open({ entries: [owner], commands: [command], favorites: [8000] });
  await page.locator('.nav-item', { hasText: 'Favorites' }).first().click();
  const card = page.locator('.favorite-memory-card[data-port="8000"]');
  await card.locator('.watch-badge', { hasText: 'IN USE' }).waitFor();
  assert.match(await card.textContent(), /CURRENT OWNER/);
  await page.evaluate(() => { window.__fakeRecovery.entries = []; });
  await card.locator('.watch-badge', { hasText: 'AVAILABLE' }).waitFor({ timeout: 10000 });
  assert.match(await card.textContent(), /LAST COMMAND\s*site/);
  await card.locator('button', { hasText: 'History' }).click();
  await card.locator('[aria-label="Pin as default command"]').click();
  await page.locator('.toast', { hasText: 'Pinned default command for :8000.' }).waitFor();
  await card.locator('.section-label', { hasText: 'PINNED COMMAND' }).waitFor();
  await page.close();
});
