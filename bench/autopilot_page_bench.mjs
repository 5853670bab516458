// Conflict Autopilot with 32 recorded conflicts (the engine's most), against the real engine
// through the loopback bridge run as uid 65534 in a /tmp of its own (the capture socket refuses
// root): one test listener holds 32 ports and a fake `vite` clashes with each through the shell
// wrapper. Measured:
//   1. autopilot_snapshot polled once a second: the time per call (the bridge's HTTP round trip
//      included), median, p95 and worst;
//   2. in headless Chromium, the page's script time per answer (from the reply's text, through
//      the bridge script's parse, to the last redraw it causes), median: autopilot_snapshot on
//      the Autopilot page with 32 cards, and scan_ports on the Ports page in the same run; and
//      how many cards unchanged polls draw;
//   3. the cards' history strips, one timeline_query {port, limit: 1} per distinct port every 2 s:
//      their p95 answer time, alone and while a second window searches the Port Timeline.
//
//   node bench/autopilot_page_bench.mjs [--compare]     (as root; KELVANE_BUILD_DIR: the build)
//
// The same call in process through the dispatcher, without the bridge's HTTP, and where its time
// goes: autopilot_snapshot_bench.
//
// Targets: snapshot p95 ≤ 5 ms; script time per unchanged poll ≤ 1 ms and ≤ that of the same
// run's scan_ports answer; no card drawn by an unchanged poll.
import { spawn } from 'node:child_process';
import { chmod, cp, mkdir, writeFile } from 'node:fs/promises';
import { request as httpRequest } from 'node:http';
import { createServer } from 'node:net';
import path from 'node:path';
import { launchBrowser } from '../ui/e2e/support/browser.js';
import { asNobodyUnavailable, startTestBridge } from '../ui/e2e/support/test-bridge.js';
import { LISTENER, fleetAvailable } from '../ui/e2e/support/listener-fleet.js';

const CONFLICTS = 32;
const SNAPSHOT_CALLS = 20;
const WINDOW_MS = 16000;
const TARGET_SNAPSHOT_MS = 5;
const TARGET_SCRIPT_MS = 1;
const VITE = `#!/usr/bin/node
const args = process.argv.slice(2);
const at = args.indexOf('--port');
const port = Number(at >= 0 ? args[at + 1] : 5173);
require('net').createServer(() => {}).listen(port, '127.0.0.1');
`;

const unavailable = asNobodyUnavailable() || (!fleetAvailable() && 'build kv-listener first');
if (unavailable) {
  console.log(`autopilot page bench: ${unavailable}`);
  process.exit(1);
}

const sorted = (values) => [...values].sort((a, b) => a - b);
const median = (values) => sorted(values)[Math.floor(values.length / 2)];
const p95 = (values) => sorted(values)[Math.min(values.length - 1, Math.ceil(values.length * 0.95) - 1)];
const free = (port) => new Promise((resolve) => {
  const probe = createServer();
  probe.once('error', () => resolve(false));
  probe.listen(port, '127.0.0.1', () => probe.close(() => resolve(true)));
});

/** 32 ports two apart with the one between free too, in one stretch of free ports. */
async function portStretch() {
  for (let base = 21000 + (process.pid % 200) * 100; ; base += 97) {
    const ports = Array.from({ length: CONFLICTS * 2 + 2 }, (_, i) => base + i);
    if ((await Promise.all(ports.map(free))).every(Boolean)) return Array.from({ length: CONFLICTS }, (_, i) => base + i * 2);
  }
}

// Installed before the page's scripts (and so before the bridge script keeps its fetch): for each
// answer of /ipc, the command, how long the call took and the script time from the reply's text
// until the tasks it set off have run (the bridge script parses the text, unless it is the same
// as the command's last answer it keeps; the page redraws in microtasks, before the next task),
// and of that the time the bridge script spent parsing this reply.
const probe = () => {
  window.__kvRenderCounts = {};
  const answers = (window.__kvAnswers = []);
  const open = [];
  const parse = JSON.parse;
  JSON.parse = function timedParse(text, reviver) {
    const answer = open.find((entry) => entry.body === text);
    const started = performance.now();
    try {
      return parse(text, reviver);
    } finally {
      if (answer) {
        answer.parse += performance.now() - started;
        answer.parsed = true;
      }
    }
  };
  const original = window.fetch.bind(window);
  window.fetch = (url, init) => {
    const started = performance.now();
    return original(url, init).then((response) => {
      // Polls go to /ipc-kept, framed: the generation held, a line break, the message; answered
      // with "=" (the answer the page holds) or the answer's generation, a line break, the answer.
      if (url !== '/ipc' && url !== '/ipc-kept') return response;
      const { cmd, args } = parse(init.body.slice(init.body.indexOf('{')));
      const text = response.text.bind(response);
      response.text = () => text().then((framed) => {
        const arrived = performance.now();
        const body = url === '/ipc-kept' ? framed.slice(framed.indexOf('\n') + 1) : framed;
        const answer = { cmd, args, took: arrived - started, parse: 0, parsed: false, script: 0, at: arrived, body };
        open.push(answer);
        const channel = new MessageChannel();
        channel.port1.onmessage = () => {
          answer.script = performance.now() - arrived;
          open.splice(open.indexOf(answer), 1);
          delete answer.body;
          answers.push(answer);
        };
        channel.port2.postMessage(0);
        return framed;
      });
      return response;
    });
  };
};

const bridge = await startTestBridge({ asNobody: true });
const children = [];
const results = [];
const report = (name, value, target, unit = 'ms', extra = '') => {
  const met = target === null || value <= target;
  results.push(met);
  const goal = target === null ? '' : `target ≤ ${typeof target === 'number' ? target.toFixed(2) : target} ${unit}   ${met ? 'met' : 'MISSED'}`;
  console.log(`${name.padEnd(58)} ${value.toFixed(2).padStart(8)} ${unit}   ${goal}${extra}`);
};
let browser = null;
try {
  const app = path.join(bridge.stage, 'app');
  await mkdir(path.join(app, 'node_modules', '.bin'), { recursive: true });
  await writeFile(path.join(app, 'package.json'), JSON.stringify({ name: 'app', scripts: { dev: 'vite' } }));
  const vite = path.join(app, 'node_modules', '.bin', 'vite');
  await writeFile(vite, VITE);
  await chmod(vite, 0o755);
  const listener = path.join(bridge.stage, 'bin', 'kv-listener');
  await cp(LISTENER, listener);

  const ports = await portStretch();
  const holder = bridge.runAsBridgeUser([listener, '--name', 'kvconflicts', ...ports.map((port) => `tcp/127.0.0.1/${port}`)], { cwd: bridge.stage });
  children.push(holder);
  await new Promise((resolve, reject) => {
    let text = '';
    holder.stdout.on('data', (chunk) => { text += chunk; if (/^ready$/m.test(text)) resolve(); });
    holder.once('exit', () => reject(new Error(`the listener ended: ${text}`)));
  });
  const invoke = async (cmd, args = {}) => {
    const answer = await bridge.invoke(cmd, args);
    if (!answer.ok) throw new Error(`${cmd}: ${answer.error}`);
    return answer.value;
  };
  await invoke('autopilot_enable', { enabled: true });
  await invoke('scan_ports');
  const clash = (port) => new Promise((resolve) => {
    const child = bridge.runAsBridgeUser([bridge.kelvane, '--autopilot-run', vite, '--port', String(port)], { cwd: app });
    child.stdout.resume();
    child.stderr.resume();
    child.once('exit', resolve);
  });
  for (let i = 0; i < ports.length; i += 4) await Promise.all(ports.slice(i, i + 4).map(clash));
  const recorded = (await invoke('autopilot_snapshot')).conflicts.length;
  console.log(`autopilot page bench: ${recorded} conflicts recorded on ${ports.length} ports; load average ${(await import('node:os')).loadavg()[0].toFixed(1)}`);

  // Beside each poll, a command that does nothing on the same road (decoded, run as a job on the
  // blocking pool, answered through the bridge): the difference is the snapshot's own time.
  const snapshotTimes = [];
  const baseTimes = [];
  // Until the reply's last byte has arrived, its bytes kept as they come: decoding or parsing them
  // here would count this process's work. (Node's fetch with text() spends about 2 ms more on the
  // 106 KB reply than on an empty one on this machine, more than the bridge takes to send it.)
  const timed = (cmd, args = {}) => new Promise((resolve, reject) => {
    const body = JSON.stringify({ cmd, args });
    const started = performance.now();
    const request = httpRequest(new URL('/ipc', bridge.url), {
      method: 'POST',
      agent: false,
      headers: { 'X-Kelvane-Token': bridge.token, 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) },
    }, (response) => {
      const chunks = [];
      response.on('data', (chunk) => chunks.push(chunk));
      response.once('error', reject);
      response.once('end', () => {
        const took = performance.now() - started;
        if (response.statusCode !== 200) reject(new Error(`${cmd}: HTTP ${response.statusCode}`));
        else resolve(took);
      });
    });
    request.once('error', reject);
    request.end(body);
  });
  // The first call after the second's pause also pays for waking the bridge's threads on idle
  // processors (about 0.5 ms here), so the two take turns at going first.
  for (let i = 0; i < SNAPSHOT_CALLS; i += 1) {
    if (i % 2 === 0) {
      snapshotTimes.push(await timed('autopilot_snapshot'));
      baseTimes.push(await timed('autopilot_enable', { enabled: true }));
    } else {
      baseTimes.push(await timed('autopilot_enable', { enabled: true }));
      snapshotTimes.push(await timed('autopilot_snapshot'));
    }
    await new Promise((resolve) => setTimeout(resolve, 1000));
  }
  const own = snapshotTimes.map((t, i) => t - baseTimes[i]);
  report(`autopilot_snapshot, ${recorded} conflicts, own time p95 of ${SNAPSHOT_CALLS} polls`, p95(own), TARGET_SNAPSHOT_MS, 'ms',
    `   (median ${median(own).toFixed(2)})`);
  report('  its round trip through the bridge, median', median(snapshotTimes), null, 'ms',
    `   (p95 ${p95(snapshotTimes).toFixed(2)}; an empty job's ${median(baseTimes).toFixed(2)})`);

  browser = await launchBrowser({ width: 1440, height: 940 });
  await bridge.prepare(browser.context);
  const page = await browser.context.newPage();
  await page.addInitScript(probe);
  await page.goto(bridge.url);
  await page.locator('.nav-item', { hasText: 'Autopilot' }).click();
  await page.waitForFunction((n) => document.querySelectorAll('.conflict-card').length === n, recorded, { timeout: 30000 });
  await page.waitForTimeout(3000);
  const during = async (pick) => {
    const from = await page.evaluate(() => [window.__kvAnswers.length, window.__kvRenderCounts['conflict-card'] ?? 0]);
    await page.waitForTimeout(WINDOW_MS);
    return page.evaluate(([start, cards]) => ({
      answers: window.__kvAnswers.slice(start),
      cards: (window.__kvRenderCounts['conflict-card'] ?? 0) - cards,
    }), from).then(({ answers, cards }) => ({ answers: answers.filter(pick ?? (() => true)), all: answers, cards }));
  };
  const shown = await during();
  const polls = shown.all.filter((a) => a.cmd === 'autopilot_snapshot');
  const lookups = shown.all.filter((a) => a.cmd === 'timeline_query' && a.args?.query?.limit === 1);

  const searcher = await browser.context.newPage();
  await searcher.goto(bridge.url);
  await searcher.locator('.nav-item', { hasText: 'History' }).first().click();
  await searcher.locator('button', { hasText: 'Port Timeline' }).first().click();
  await searcher.locator('[aria-label="Search history"]').fill('kv-nothing-matches-this');
  await page.waitForTimeout(1000);
  const searched = await during();
  const busyLookups = searched.all.filter((a) => a.cmd === 'timeline_query' && a.args?.query?.limit === 1);
  const searches = searched.all.length;
  await searcher.close();

  await page.locator('.nav-item', { hasText: 'Ports' }).first().click();
  await page.waitForTimeout(3000);
  const onPorts = await during();
  const scans = onPorts.all.filter((a) => a.cmd === 'scan_ports');

  const pollScript = median(polls.map((a) => a.script));
  const scanScript = median(scans.map((a) => a.script));
  report(`page script time per unchanged autopilot_snapshot (${polls.length})`, pollScript, Math.min(TARGET_SCRIPT_MS, scanScript), 'ms',
    `   (parse ${median(polls.map((a) => a.parse)).toFixed(2)}; ${polls.filter((a) => a.parsed).length} parsed)`);
  report(`  the same run's scan_ports on the Ports page (${scans.length})`, scanScript, null, 'ms',
    `   (parse ${median(scans.map((a) => a.parse)).toFixed(2)})`);
  report(`conflict cards drawn by ${polls.length} unchanged polls`, shown.cards, 0, 'cards');
  report(`history strips: timeline_query p95, ${lookups.length} in ${WINDOW_MS / 1000} s`, p95(lookups.map((a) => a.took)), null);
  report(`  with the Port Timeline searching meanwhile (${busyLookups.length})`, p95(busyLookups.map((a) => a.took)), null, 'ms', `   (${searches} answers in that window)`);
} finally {
  await browser?.close();
  for (const child of children) {
    child.stdin?.end();
    child.kill('SIGKILL');
  }
  await bridge.close();
}
process.exit(results.every(Boolean) ? 0 : 1);
