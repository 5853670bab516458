// Conflict Autopilot in Chromium against the real engine: the loopback bridge, the shell wrapper
// and the processes that hold the ports run as uid 65534 in one private /tmp (the capture socket
// refuses root, and the classifier blocks root's processes). The command is a fake `vite`, a Node
// script that listens on --port N or dies with Node's EADDRINUSE error; it clashes through the
// wrapper as `kelvane --autopilot-run vite --port N`. The page starts with the opt-in stored.
// Every process the tests start, and every command the engine retried, is stopped by its pid.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { chmod, mkdir, writeFile } from 'node:fs/promises';
import { createServer } from 'node:net';
import path from 'node:path';
import { launchBrowser } from './support/browser.js';
import { asNobodyUnavailable, startTestBridge } from './support/test-bridge.js';
import { alive, probedPort, startOnFreePort } from './support/serve-fixture.js';
import { findRow } from './support/rows.js';

const VITE = `#!/usr/bin/node
const args = process.argv.slice(2);
const at = args.indexOf('--port');
const port = Number(at >= 0 ? args[at + 1] : 5173);
require('net').createServer((socket) => socket.end(String(process.pid)))
  .listen(port, '127.0.0.1', () => console.log('ready on ' + port));
`;
// A plain Node listener is no development server: a user process of high risk.
const plainListener = (port) => ['/usr/bin/node', '-e',
  `require('net').createServer(()=>{}).listen(${port}, '127.0.0.1', () => console.log('ready on ${port}'))`];
const CAPTURED = 'Kelvane: conflict captured.';

const skip = asNobodyUnavailable() || (!existsSync('/usr/bin/node') && 'needs /usr/bin/node');
let bridge;
let browser;
let page;
const started = [];
const pids = new Set();

/** A project folder under the stage with the fake vite in node_modules/.bin. */
async function project(name) {
  const dir = path.join(bridge.stage, name);
  await mkdir(path.join(dir, 'node_modules', '.bin'), { recursive: true });
  await writeFile(path.join(dir, 'package.json'), JSON.stringify({ name, scripts: { dev: 'vite' } }));
  await writeFile(path.join(dir, 'node_modules', '.bin', 'vite'), VITE);
  await chmod(path.join(dir, 'node_modules', '.bin', 'vite'), 0o755);
  return { dir, vite: path.join(dir, 'node_modules', '.bin', 'vite') };
}

/** A port with the next one free too (where the alternative lands), and neither used before. */
async function portPair(avoid) {
  const free = (port) => new Promise((resolve) => {
    const probe = createServer();
    probe.once('error', () => resolve(false));
    probe.listen(port, '127.0.0.1', () => probe.close(() => resolve(true)));
  });
  for (;;) {
    const port = await probedPort();
    if (port >= 65000 || avoid.has(port) || avoid.has(port + 1) || !(await free(port + 1))) continue;
    avoid.add(port);
    avoid.add(port + 1);
    return port;
  }
}

async function value(command, args = {}) {
  const answer = await bridge.invoke(command, args);
  if (!answer.ok) throw new Error(`${command}: ${answer.error}`);
  return answer.value;
}

async function eventually(check, what, timeout = 30000) {
  const end = Date.now() + timeout;
  for (;;) {
    const result = await check();
    if (result) return result;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 200));
  }
}

/**
 * An occupant `argvOn(port)` as uid 65534 on a port of `portPair`, until it listens, the
 * backend's scan knows its details (a scan fills them in when it can; an owner without them is
 * classified as not verifiable) and the page's own scans have drawn its row, so that it counts as
 * previously observed. Answers the port.
 */
async function occupy(cwd, argvOn) {
  const { port } = await startOnFreePort((free) => {
    const occupant = bridge.runAsBridgeUser(argvOn(free), { cwd, stdio: ['ignore', 'pipe', 'pipe'] });
    started.push(occupant);
    pids.add(occupant.pid);
    return occupant;
  }, /ready on/, () => portPair(used));
  await eventually(async () => (await value('scan_ports'))
    .some((entry) => entry.port === port && entry.pid != null && entry.executable && entry.command.length > 0 && entry.cwd), `an owner on ${port} with its details`);
  await page.locator('.nav-item', { hasText: 'Ports' }).first().click();
  await (await findRow(page, port)).waitFor({ timeout: 60000 });
  return port;
}

/** The command run through the wrapper while the port is taken: it fails and is captured. */
function clash(port, app) {
  return new Promise((resolve, reject) => {
    const child = bridge.runAsBridgeUser([bridge.kelvane, '--autopilot-run', app.vite, '--port', String(port)], { cwd: app.dir });
    let err = '';
    child.stderr.on('data', (chunk) => { err += chunk; });
    child.stdout.resume();
    child.once('exit', (code) => {
      if (code === 1 && err.includes(CAPTURED)) resolve();
      else reject(new Error(`the clash on ${port} ended with ${code}: ${err}`));
    });
  });
}

/** Every process the engine started for a conflict, to stop at the end. */
async function keepRetried() {
  for (const conflict of (await value('autopilot_snapshot')).conflicts) {
    if (conflict.launchedPid) pids.add(conflict.launchedPid);
    if (conflict.listener?.pid) pids.add(conflict.listener.pid);
  }
}

const conflictCard = (port) => page.locator(`[aria-label="Conflict on port ${port}"]`);
const used = new Set();
let app;
let other;

before(async () => {
  if (skip) return;
  bridge = await startTestBridge({ asNobody: true });
  app = await project('app');
  other = await project('other');
  browser = await launchBrowser({ width: 1440, height: 940 });
  await bridge.prepare(browser.context);
  page = await browser.context.newPage();
  await page.addInitScript(() => localStorage.setItem('kv-autopilot-opt-in', 'true'));
  await page.goto(bridge.url);
  // The stored opt-in turned capture on before the first poll.
  await eventually(async () => (await value('autopilot_snapshot')).enabled, 'capture enabled by the stored opt-in');
});

after(async () => {
  if (bridge) await keepRetried().catch(() => {});
  for (const pid of pids) {
    try {
      process.kill(pid, 'SIGKILL');
    } catch {
      // already gone
    }
  }
  await browser?.close();
  await bridge?.close();
});

test('a clash with a development server of the same project: a LOW card, Kill & Retry without a dialog, back to building', async (t) => {
  if (skip) return t.skip(skip);
  const port = await occupy(app.dir, (free) => [app.vite, '--port', String(free)]);
  await clash(port, app);
  await page.locator('.nav-item', { hasText: 'Autopilot' }).click();
  const card = conflictCard(port);
  await card.waitFor({ timeout: 60000 });
  assert.match(await card.locator('.conflict-owner-line').textContent(), / · running /, 'the waiting owner tells how long it runs');
  const safety = card.locator('.conflict-safety');
  assert.equal(await safety.getAttribute('class'), 'conflict-safety risk-low');
  assert.equal((await safety.locator('strong').textContent()).trim(), 'Looks like a development server');
  assert.match(await card.locator('.conflict-command code').textContent(), new RegExp(`vite --port ${port}$`));
  await card.locator('button', { hasText: 'Kill & Retry' }).click();
  assert.equal(await page.locator('[aria-label="Confirm conflict recovery"]').count(), 0, 'LOW asks nothing');
  await card.locator('h3', { hasText: `Back to building on port ${port}` }).waitFor({ timeout: 60000 });
  await keepRetried();
  assert.ok(await card.evaluate((node) => node.classList.contains('resolved')));
  await card.locator('button', { hasText: 'Inspect recovered process' }).waitFor();
  // The stopped owner is named, not shown as running.
  assert.match(await card.locator('.conflict-owner-line').textContent(), /^\S+ · PID \d+$/);
});

test('a retried command restarted through a conflict of its own: the first card stays resolved, no banner', async (t) => {
  if (skip) return t.skip(skip);
  const port = await occupy(app.dir, (free) => [app.vite, '--port', String(free)]);
  await clash(port, app);
  await page.locator('.nav-item', { hasText: 'Autopilot' }).click();
  const first = conflictCard(port).first();
  await first.locator('button', { hasText: 'Kill & Retry' }).click();
  await first.locator('h3', { hasText: `Back to building on port ${port}` }).waitFor({ timeout: 60000 });
  await keepRetried();
  // The same command again while its retry holds the port: a second conflict, owned by that retry.
  await clash(port, app);
  const cards = conflictCard(port);
  await eventually(async () => (await cards.count()) === 2, 'a second card on the port');
  const second = cards.first();
  await second.locator('button', { hasText: 'Restart Owner' }).click();
  await page.locator('[aria-label="Confirm conflict recovery"] button', { hasText: 'Confirm Restart Owner' }).click();
  await second.locator('h3', { hasText: `Owner restarted on port ${port}` }).waitFor({ timeout: 90000 });
  await keepRetried();
  // The first conflict follows the restarted listener instead of failing on its retry's exit.
  const followed = await eventually(async () => {
    const conflicts = (await value('autopilot_snapshot')).conflicts.filter((conflict) => conflict.port === port);
    const [restarted, resolved] = conflicts;
    return conflicts.length === 2 && resolved.listener?.pid === restarted.launchedPid ? resolved : null;
  }, 'the first conflict to follow the restarted listener', 60000);
  assert.equal(followed.status, 'resolved');
  await cards.nth(1).locator('h3', { hasText: `Back to building on port ${port}` }).waitFor();
  await page.locator('.nav-item', { hasText: 'Ports' }).click();
  assert.equal(await page.locator('.autopilot-banner').count(), 0, 'no banner names the restarted pid');
  await page.locator('.nav-item', { hasText: 'Autopilot' }).click();
});

test('another project\'s server asks first, without a tick box; two open conflicts in the banner and the sidebar', async (t) => {
  if (skip) return t.skip(skip);
  const medium = await occupy(other.dir, (free) => [other.vite, '--port', String(free)]);
  const high = await occupy(other.dir, plainListener);
  await clash(medium, app);
  // Conflicts keep their time in whole seconds, and two of the same second come in no set order:
  // the second clash waits until the clock has left the first one's second.
  const first = (await value('autopilot_snapshot')).conflicts.find((conflict) => conflict.port === medium);
  await eventually(() => Math.floor(Date.now() / 1000) > first.createdAt, 'the second after the first clash');
  await clash(high, app);
  await page.locator('.nav-item', { hasText: 'Autopilot' }).click();
  const card = conflictCard(medium);
  await card.waitFor({ timeout: 60000 });
  assert.equal(await card.locator('.conflict-safety').getAttribute('class'), 'conflict-safety risk-medium');
  await card.locator('button', { hasText: 'Kill & Retry' }).click();
  const dialog = page.locator('[aria-label="Confirm conflict recovery"]');
  await dialog.waitFor();
  assert.equal((await dialog.locator('h2').textContent()).trim(), 'Stop this project’s process?');
  assert.equal(await dialog.locator('input[type="checkbox"]').count(), 0);
  assert.match(await dialog.textContent(), new RegExp(`Owner: ${other.dir.replaceAll('/', '\\/')}`));
  await dialog.locator('button', { hasText: 'Cancel' }).click();
  await dialog.waitFor({ state: 'detached' });

  const risky = conflictCard(high);
  await risky.waitFor();
  assert.equal(await risky.locator('.conflict-safety').getAttribute('class'), 'conflict-safety risk-high');
  await risky.locator('button', { hasText: 'Kill & Retry' }).click();
  assert.equal(await dialog.locator('button', { hasText: 'Confirm Kill & Retry' }).isDisabled(), true, 'HIGH waits for the tick box');
  await page.keyboard.press('Escape');

  await page.locator('.nav-item', { hasText: 'Ports' }).first().click();
  const banner = page.locator('.autopilot-banner');
  await banner.waitFor();
  // Newest first: the high-risk clash came last.
  assert.equal((await banner.locator('strong').textContent()).trim(), `Port ${high} is blocking app`);
  assert.match(await banner.locator('p').textContent(), / · 2 conflicts to review$/);
  const count = page.locator('.nav-item', { hasText: 'Autopilot' }).locator('.conflict-count');
  assert.equal((await count.textContent()).trim(), '2');

  // Ignoring one leaves one to review, in the banner and the sidebar alike.
  await page.locator('.nav-item', { hasText: 'Autopilot' }).click();
  await conflictCard(high).locator(`[aria-label="Ignore conflict on port ${high}"]`).click();
  await conflictCard(high).waitFor({ state: 'detached', timeout: 60000 });
  await page.locator('.nav-item', { hasText: 'Ports' }).first().click();
  await page.waitForFunction(() => !/conflicts to review/.test(document.querySelector('.autopilot-banner p')?.textContent ?? 'x'));
  assert.equal((await count.textContent()).trim(), '1');
  assert.ok(alive([...pids].at(-1)), 'ignoring stops nothing');
});
