// What a new user meets first, in Chromium against the real backend through the loopback bridge:
// keys that a browser turns into clicks, the first moments before any scan has answered, where a
// page starts and where the cursor goes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { bridgeSession, bridgeSkip as skip } from './support/bridge-session.js';
import { findRow, ownRow } from './support/rows.js';

// Short enough that the Ports page scrolls.
const session = bridgeSession({ height: 700 });

// Once the backend lists the test's listener; the search is cleared again afterwards.
async function opened() {
  const page = await session.source.open(session.browser.context);
  await (await findRow(page, session.listener.port)).waitFor({ timeout: 60000 });
  await page.click('[aria-label="Clear search"]');
  return page;
}

// Holds every request of `cmd` until the returned function is called; the others pass. Polls go
// to /ipc-kept, their message after the generation of the answer the page holds and a line break.
async function holdBack(page, cmd) {
  let release;
  const held = new Promise((resolve) => { release = resolve; });
  await page.route(/\/ipc(-kept)?$/, async (route) => {
    const body = route.request().postData() ?? '';
    if (JSON.parse(body.slice(body.indexOf('{'))).cmd === cmd) await held;
    return route.continue();
  });
  return release;
}

test('Enter on a focused row opens the drawer, and the same key press does not close it', { skip }, async () => {
  const page = await opened();
  // The key press must end with the row: a keydown that moves focus is followed by its keypress
  // on the newly focused element in WebKitGTK (this headless Chromium drops it), and a keypress
  // of Enter presses a button. Only a keydown whose default is prevented has no keypress anywhere.
  await page.evaluate(() => window.addEventListener('keydown', (event) => {
    if (event.key === 'Enter') window.kelvaneEnterConsumed = event.defaultPrevented;
  }));
  // Only the listener's row: other listeners on the machine move rows in and out of the table's
  // rendered window, and a row drawn out of it takes its focus along.
  await (await findRow(page, session.listener.port)).focus();
  await page.keyboard.press('Enter');
  const drawer = page.locator('.drawer');
  await drawer.waitFor();
  // A keypress that pressed a button would have closed the drawer by the second frame after it.
  await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
  assert.equal(await drawer.count(), 1, 'the drawer stays open');
  assert.equal(await page.evaluate(() => window.kelvaneEnterConsumed), true, 'the Enter that opened the drawer went no further');
  assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('aria-label')), 'Close details');
  // Enter on the focused close button is an ordinary press of that button.
  await page.keyboard.press('Enter');
  await drawer.waitFor({ state: 'detached' });
  await page.close();
});

test('searching a pid keeps that pid’s rows; only a number nobody matches shows the free-port card', { skip }, async () => {
  const page = await opened();
  const search = page.locator('[aria-label="Search ports"]');
  await search.fill(String(session.listener.pid));
  await ownRow(page, session.listener.port).waitFor();
  assert.equal(await page.locator('.availability').count(), 0);
  // A port number nothing contains: the card stands in for the empty table.
  await search.fill(':1');
  await page.locator('.availability h3', { hasText: 'Port 1 is available' }).waitFor();
  await page.close();
});

test('before the first scan answers the page says it is scanning, not that nothing listens', { skip }, async () => {
  const page = await session.source.bridge.prepare(session.browser.context).then(() => session.browser.context.newPage());
  const release = await holdBack(page, 'scan_ports');
  await page.goto(session.source.bridge.url);
  await page.locator('.waiting-state', { hasText: 'Scanning local sockets…' }).waitFor({ timeout: 30000 });
  assert.equal(await page.getByText('Quiet seas.').count(), 0);
  assert.deepEqual([...new Set(await page.locator('.stat-value').allTextContents())], ['—']);
  await page.locator('.nav-item', { hasText: 'Overview' }).click();
  await page.locator('.overview-grid .waiting-state').waitFor();
  assert.equal(await page.getByText('Quiet seas.').count(), 0);
  assert.equal(await page.getByText('AVAILABLE', { exact: true }).count(), 0, 'no watched port is called free yet');
  release();
  await page.locator('.stat-value', { hasText: /^\d{2,}$/ }).first().waitFor({ timeout: 60000 });
  // Waits for a handler still running, which would otherwise answer a request already let through.
  await page.unrouteAll({ behavior: 'wait' });
  await page.close();
});

test('a page change starts at the top of the page', { skip }, async () => {
  const page = await opened();
  await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
  assert.ok(await page.evaluate(() => window.scrollY) > 0, 'the Ports page scrolls at this height');
  for (const [label, heading] of [['Processes', 'Processes'], ['Ports', 'Ports']]) {
    await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
    await page.locator('.nav-item', { hasText: label }).click();
    await page.locator('h1', { hasText: heading }).waitFor();
    assert.equal(await page.evaluate(() => window.scrollY), 0, `${label} opens at its top`);
    assert.ok(await page.locator('h1').isVisible());
  }
  await page.close();
});

test('Check a port, from the sidebar or the palette, puts the cursor in the port field', { skip }, async () => {
  const page = await opened();
  // The palette also lists recorded commands holding every word typed, as soon as its run history
  // answers: in a checkout under a directory named "check" this test's own listener (its script
  // says "import") is one, listed above the action. The palette's history is held back here, so
  // the action's place does not change under the keys.
  const release = await holdBack(page, 'recovery_history');
  const ways = [
    ['the sidebar', () => page.locator('.nav-item', { hasText: 'Check a port' }).click()],
    ['the palette', async () => {
      await page.keyboard.press('Control+k');
      await page.keyboard.type('check port');
      const action = page.locator('.palette-option', { hasText: /^Check port$/ });
      await action.waitFor();
      const names = await page.locator('.palette-option').allTextContents();
      for (let step = 0; step < names.indexOf('Check port'); step += 1) await page.keyboard.press('ArrowDown');
      assert.equal(await action.getAttribute('aria-selected'), 'true');
      await page.keyboard.press('Enter');
    }],
  ];
  for (const [way, go] of ways) {
    await page.locator('.nav-item', { hasText: 'Ports' }).first().click();
    await go();
    await page.locator('[aria-label="Port number"]').waitFor();
    await page.waitForFunction(() => document.activeElement?.getAttribute('aria-label') === 'Port number', null, { timeout: 30000 })
      .catch(() => assert.fail(`the port field has focus after ${way}`));
    await page.keyboard.type(String(session.listener.port));
    await page.locator('.check-result', { hasText: `PID ${session.listener.pid}` }).waitFor();
  }
  release();
  await page.unrouteAll({ behavior: 'wait' });
  await page.close();
});
