// Recurring restarts against the real backend through the loopback bridge: a shell loop that
// starts an HTTP server again each time it ends. The test stops the server three times, each time
// after a scan saw it listening; the Port Timeline then shows the port as one that keeps returning,
// with the loop's shell as the likely source, and the reviewed "Stop Process Tree…" ends the shell
// and its child. The loop and its children are stopped by pid at the end in any case.
// The loop runs on a port no other process held in the timeline (support/port-history.js): a
// reclaim from an earlier holder would be counted too, and no ancestor of the loop spans it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { bridgeSession, bridgeSkip as skip } from './support/bridge-session.js';
import { startOnPortWithoutPast } from './support/port-history.js';
import { running, startRestartLoop } from './support/restart-loop.js';

const session = bridgeSession({ listener: false });

async function waitUntil(check, what, timeoutMs = 20000) {
  const until = Date.now() + timeoutMs;
  while (!(await check())) {
    if (Date.now() > until) throw new Error(`timed out waiting until ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

test('a port that keeps returning: the panel names the loop, and the reviewed tree stop ends it', { skip }, async () => {
  const page = await session.source.open(session.browser.context);
  await page.locator('tbody tr[data-id]').first().waitFor({ timeout: 60000 });
  await page.locator('.nav-item', { hasText: 'History' }).click();
  await page.locator('[aria-label="History mode"] [role="tab"]', { hasText: 'Port Timeline' }).click();
  const current = page.locator('.timeline-current');
  let loop = null;
  try {
    // A loop whose first child the timeline shows as the port's owner, on a port nothing else held.
    let child = null;
    loop = await startOnPortWithoutPast(page, {
      start: startRestartLoop,
      async seen(started) {
        loop = started;
        await page.locator('input[aria-label="Timeline port"]').fill(String(started.port));
        child = await started.child();
        await current.filter({ hasText: `PID ${child} ·` }).waitFor({ timeout: 30000 });
        return [started.pid, child];
      },
      async stop(started) {
        await started.stop();
        loop = null;
      },
    });
    const { port } = loop;

    // Each child is stopped only once a polled scan has seen it own the port.
    const pids = [child];
    for (let round = 0; round < 4; round += 1) {
      if (round > 0) {
        child = await loop.child(child);
        pids.push(child);
        await current.filter({ hasText: `PID ${child} ·` }).waitFor({ timeout: 30000 });
      }
      if (round < 3) await loop.killChild(child);
    }

    const panel = page.locator('.recurrence-panel', { has: page.locator('h3', { hasText: `Port ${port} keeps returning` }) });
    await panel.waitFor({ timeout: 30000 }).catch(async (error) => {
      throw new Error(`${error.message}\n${await page.locator('.timeline-workspace').textContent()}`);
    });
    assert.equal((await panel.locator('h3').textContent()).trim(), `Port ${port} keeps returning`);
    assert.equal(await panel.locator('p > strong').first().textContent(), '3 restarts / reclaims');
    const [sourceBlock, ancestorBlock] = await panel.locator('.recurrence-block').all();
    assert.equal(await sourceBlock.locator('.section-label').textContent(), 'LIKELY SOURCE');
    assert.equal(await sourceBlock.locator('strong').textContent(), `/bin/sh -c ${loop.script}`);
    assert.equal(await ancestorBlock.locator('.section-label').textContent(), 'PERSISTENT ANCESTOR');
    assert.equal(await ancestorBlock.locator('strong').textContent(), 'sh');
    assert.equal(await ancestorBlock.locator('.mono').textContent(), `PID ${loop.pid}`);
    const observed = (await panel.locator('p.muted', { hasText: 'Observed PIDs:' }).textContent()).replace('Observed PIDs: ', '');
    assert.deepEqual(observed.split(' → ').map(Number), [...pids].sort((a, b) => a - b));

    await panel.locator('button', { hasText: 'Stop Process Tree…' }).click();
    const dialog = page.locator('[role="dialog"][aria-label="Inspect process tree"]');
    await dialog.waitFor();
    const members = await dialog.locator('.tree-member strong').allTextContents();
    assert.deepEqual(members, [`sh · PID ${loop.pid}`, `└ python3 · PID ${child}`]);
    const confirm = dialog.locator('button', { hasText: 'Confirm Stop Process Tree' });
    assert.ok(await confirm.isDisabled(), 'confirm waits for the tick box');
    await dialog.getByLabel('I want to stop all 2 listed processes.').check();
    await confirm.click();
    await panel.locator('[role="status"]', { hasText: 'Termination requested for the reviewed process tree.' }).waitFor({ timeout: 60000 });
    assert.equal(await dialog.count(), 0);

    await loop.exited;
    await waitUntil(async () => !(await running(child)), `the last child ${child} has ended`);
    await current.locator('p.muted', { hasText: 'No listener in the latest scan.' }).waitFor({ timeout: 30000 });
  } finally {
    await loop?.stop();
    await page.close();
  }
});
