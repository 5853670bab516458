// Recurring restarts against the real backend through the loopback bridge: a shell loop that
// starts an HTTP server again each time it ends. The test stops the server three times, each time
// after a scan saw it listening; the Port Timeline then shows the port as one that keeps returning,
// with the loop's shell as the likely source, and the reviewed "Stop Process Tree…" ends the shell
// and its child. The loop and its children are stopped by pid at the end in any case.
//
// The bridge's scans see every listener on the machine, and its timeline remembers who held a
// port for the reclaim window. A port handed out to the loop may have been held earlier in the
// session by another test's server: the loop's first child then reclaims it from that holder,
// the panel counts that reclaim too, and no shared ancestor spans it. So the loop's port must
// have no other holder in the timeline; on a port that has one, the loop starts again elsewhere.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { bridgeSession, bridgeSkip as skip } from './support/bridge-session.js';
import { running, startRestartLoop } from './support/restart-loop.js';

const session = bridgeSession({ listener: false });

async function waitUntil(check, what, timeoutMs = 20000) {
  const until = Date.now() + timeoutMs;
  while (!(await check())) {
    if (Date.now() > until) throw new Error(`timed out waiting until ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

/** The pids (or 'unknown' for an owner not read) other than `own` that the timeline's events on `port` name. */
async function otherHolders(page, port, own) {
  const answer = await page.evaluate((query) => window.__KELVANE__.invoke('timeline_query', { query }), { port });
  const others = new Set();
  for (const event of answer.events) {
    for (const side of [event.process, event.previousProcess]) {
      if (!side) continue;
      const pid = side.process?.pid ?? 'unknown';
      if (!own.includes(pid)) others.add(pid);
    }
  }
  return [...others];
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
    for (let attempt = 1; ; attempt += 1) {
      loop = await startRestartLoop();
      await page.locator('input[aria-label="Timeline port"]').fill(String(loop.port));
      child = await loop.child();
      await current.filter({ hasText: `PID ${child} ·` }).waitFor({ timeout: 30000 });
      const others = await otherHolders(page, loop.port, [loop.pid, child]);
      if (others.length === 0) break;
      await loop.stop();
      loop = null;
      if (attempt === 5) throw new Error(`five ports in a row had other holders in the timeline (last ${others.join(', ')})`);
    }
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
    await panel.locator('[role="status"]', { hasText: 'Termination requested for the reviewed process tree.' }).waitFor({ timeout: 15000 });
    assert.equal(await dialog.count(), 0);

    await loop.exited;
    await waitUntil(async () => !(await running(child)), `the last child ${child} has ended`);
    await current.locator('p.muted', { hasText: 'No listener in the latest scan.' }).waitFor({ timeout: 30000 });
  } finally {
    await loop?.stop();
    await page.close();
  }
});
