// The Ports page with 500 sockets of its own, in headless Chromium against the real backend
// through the loopback test bridge: how soon the first rows are painted after the page loads,
// how long a search keystroke, clearing the search, a sort click and a page change take until
// they are painted, and the main-thread time of a scan that changes nothing.
//
//   node bench/page_bench.mjs [--compare]        (KELVANE_BUILD_DIR: the build, default build/;
//                                                PAGE_BENCH_TRACE: a file for the traces of the scans)
//
// Each interaction is the longest event-to-paint time Chromium's Event Timing reports for it
// (8 ms granularity), the median of several repeats, with the main thread's CPU time for it
// beside it (a loaded machine stretches the first, hardly the second). The scan's cost is the
// renderer main thread's CPU time over live seconds less that over paused seconds, per scan, and
// no "projects-resolved" event may come while nothing changes. The same interactions are then
// timed in the real window under Xvfb, with the same sockets, by the window paint benchmark's
// driver (bench/window/window_paint_bench.cpp with bench/support/page-actions.json). The sockets
// are 100 test listeners with 5 each (bounded, stopped at the end). Run it in a private network
// and pid namespace (scripts/run-benchmarks does when it may) for a list that holds still.
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchBrowser } from '../ui/e2e/support/browser.js';
import { startTestBridge, testBridgeAvailable } from '../ui/e2e/support/test-bridge.js';
import { fleetAvailable, startFleet } from '../ui/e2e/support/listener-fleet.js';

const TARGET_PAINT_MS = 50;
const TARGET_SCAN_MS = 5;
const TARGET_FIRST_ROWS_MS = 1000;
const REPEATS = 7;
const SCAN_WINDOW_MS = 12000;

if (!testBridgeAvailable() || !fleetAvailable()) {
  console.log('page bench: build kelvane-test-bridge and kv-listener first');
  process.exit(1);
}

// Installed before the page's own script: when the first row is in the document, and every
// interaction's event-to-paint time.
const probe = () => {
  window.kelvaneBench = { firstRowsAt: null, events: [], watchScans: false, scanCall: 0 };
  // While scans are watched, the arrival of each scan_ports answer is stamped in the trace (the
  // page's bridge takes this fetch when its script runs, after this one).
  const fetchFirst = window.fetch;
  let calls = 0;
  window.fetch = function (input, init) {
    const answer = fetchFirst.call(this, input, init);
    const scan = window.kelvaneBench.watchScans && typeof init?.body === 'string' && init.body.includes('{"cmd":"scan_ports"');
    if (!scan) return answer;
    const id = ++calls;
    return answer.then((response) => {
      console.timeStamp(`scan-answer:${id}`);
      window.kelvaneBench.scanCall = id;
      return response;
    });
  };
  new MutationObserver((changes, observer) => {
    if (!document.querySelector('tbody tr[data-id]')) return;
    observer.disconnect();
    // The frame that paints the rows: its rendering step runs after this callback.
    requestAnimationFrame(() => setTimeout(() => { window.kelvaneBench.firstRowsAt = performance.now(); }, 0));
  }).observe(document, { childList: true, subtree: true });
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) {
      window.kelvaneBench.events.push({ name: e.name, duration: e.duration, interactionId: e.interactionId, startTime: e.startTime });
    }
  }).observe({ type: 'event', durationThreshold: 16, buffered: true });
};

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
};

async function frames(page, count = 2) {
  await page.evaluate((n) => new Promise((resolve) => {
    const step = (left) => (left === 0 ? resolve() : requestAnimationFrame(() => step(left - 1)));
    step(n);
  }), count);
}

/** Runs `act` and answers its longest event-to-paint time; a frame-based time when none came. */
async function paintTime(page, act, label) {
  const before = await page.evaluate((name) => {
    console.timeStamp(`${name}-begin`);
    window.kelvaneBench.mark = performance.now();
    return window.kelvaneBench.events.length;
  }, label);
  await act();
  await frames(page, 2);
  await page.evaluate((name) => console.timeStamp(`${name}-end`), label);
  await page.waitForTimeout(120); // event timing entries are queued after the paint
  return page.evaluate((from) => {
    const { events, mark } = window.kelvaneBench;
    const fresh = events.slice(from).filter((e) => e.startTime >= mark - 1);
    // Below the 16 ms threshold Chromium reports nothing: the interaction was painted sooner.
    return fresh.length ? Math.max(...fresh.map((e) => e.duration)) : 16;
  }, before);
}

// A trace of the renderer, for the main thread's own CPU time: wall times grow with the
// machine's load, thread times much less.
async function startTrace(cdp) {
  const events = [];
  const onData = ({ value }) => events.push(...value);
  cdp.on('Tracing.dataCollected', onData);
  await cdp.send('Tracing.start', {
    traceConfig: { includedCategories: ['toplevel', 'devtools.timeline', 'disabled-by-default-devtools.timeline'] },
    transferMode: 'ReportEvents',
  });
  return async () => {
    const complete = new Promise((resolve) => cdp.once('Tracing.tracingComplete', resolve));
    await cdp.send('Tracing.end');
    await complete;
    cdp.off('Tracing.dataCollected', onData);
    return events;
  };
}

/** The renderer main thread's top-level tasks: [start, end, thread time] in microseconds. */
function mainThreadTasks(events) {
  const names = new Map();
  for (const e of events) if (e.name === 'thread_name') names.set(`${e.pid}:${e.tid}`, e.args.name);
  const tasks = events
    .filter((e) => e.ph === 'X' && e.name === 'RunTask' && names.get(`${e.pid}:${e.tid}`) === 'CrRendererMain')
    .sort((a, b) => a.ts - b.ts);
  const top = [];
  for (const e of tasks) {
    const last = top[top.length - 1];
    if (last && e.ts < last[1]) continue; // nested inside the one before
    top.push([e.ts, e.ts + (e.dur ?? 0), e.tdur ?? e.dur ?? 0]);
  }
  return top;
}

/** Main-thread CPU milliseconds between each pair of stamps named `${label}-begin`/`-end`. */
function cpuBetweenStamps(events, tasks, label) {
  const stamps = events.filter((e) => e.name === 'TimeStamp' && String(e.args?.data?.message ?? '').startsWith(label));
  const values = [];
  for (let i = 0; i + 1 < stamps.length; i += 2) {
    const [begin, end] = [stamps[i].ts, stamps[i + 1].ts];
    values.push(tasks.filter(([start]) => start >= begin && start <= end).reduce((sum, [, , cpu]) => sum + cpu, 0) / 1000);
  }
  return values;
}

// The same interactions in the real window (GTK + WebKitGTK with the embedded page and the
// application's own services), under Xvfb with the listeners of this run: true when each was
// painted within the target and did what it is meant to.
async function realWindow() {
  const here = path.dirname(fileURLToPath(import.meta.url));
  const build = process.env.KELVANE_BUILD_DIR ?? path.join(here, '..', 'build');
  const driver = path.join(build, 'bench-window', 'window_paint_bench');
  if (!existsSync(driver)) {
    console.log(`real window: ${driver} is not built (the window_paint_bench target), not judged`);
    return false;
  }
  const data = await mkdtemp(path.join(tmpdir(), 'kelvane-page-bench-window-'));
  try {
    const args = ['-a', '-s', '-screen 0 1600x1000x24', driver, '--actions', path.join(here, 'support', 'page-actions.json'),
      '--target', String(TARGET_PAINT_MS)];
    const child = spawn('xvfb-run', args, { env: { ...process.env, XDG_DATA_HOME: data }, stdio: ['ignore', 'inherit', 'inherit'] });
    const status = await new Promise((resolve) => {
      child.on('error', (error) => { console.log(`real window: ${error.message}`); resolve(-1); });
      child.on('exit', (code) => resolve(code));
    });
    return status === 0;
  } finally {
    await rm(data, { recursive: true, force: true });
  }
}

const fleet = await startFleet({ processes: 100, perProcess: 5 });
const bridge = await startTestBridge();
const browser = await launchBrowser({ width: 1440, height: 940 });
const results = [];
const report = (name, value, target, cpu = null) => {
  const met = value <= target;
  results.push(met);
  const thread = cpu === null ? '' : `   (main thread CPU ${cpu.toFixed(1)} ms)`;
  console.log(`${name.padEnd(44)} ${value.toFixed(1).padStart(7)} ms   target ≤ ${target} ms   ${met ? 'met' : 'MISSED'}${thread}`);
};
const load = (await import('node:os')).loadavg()[0];

try {
  await bridge.prepare(browser.context);
  const page = await browser.context.newPage();
  await page.addInitScript(probe);
  const cdp = await browser.context.newCDPSession(page);
  await page.goto(bridge.url);
  await page.waitForFunction(() => window.kelvaneBench.firstRowsAt !== null, null, { timeout: 60000 });
  const [loaded, firstRows] = await page.evaluate(() => {
    const nav = performance.getEntriesByType('navigation')[0];
    return [nav.loadEventEnd || nav.domContentLoadedEventEnd, window.kelvaneBench.firstRowsAt];
  });
  // Every socket of ours in the list before the interactions are timed.
  await page.waitForFunction((count) => {
    const match = /of (\d+) ports/.exec(document.querySelector('.table-footer')?.textContent ?? '');
    return match && Number(match[1]) >= count;
  }, fleet.sockets.length, { timeout: 60000 });
  const total = await page.evaluate(() => /of (\d+) ports/.exec(document.querySelector('.table-footer').textContent)[1]);
  const drawn = await page.locator('tbody tr[data-id]').count();
  console.log(`page bench: ${fleet.sockets.length} sockets of its own, ${total} in the list, ${drawn} rows drawn; load average ${load.toFixed(1)} on ${(await import('node:os')).cpus().length} cores`);
  report('first rows painted after the page loaded', firstRows - loaded, TARGET_FIRST_ROWS_MS);
  // Of that, the backend's first answer: the longest of the page's first calls.
  const firstCall = await page.evaluate(() => Math.max(...performance.getEntriesByType('resource')
    .filter((e) => e.name.endsWith('/ipc')).slice(0, 6).map((e) => e.duration)));
  console.log(`  of which the slowest of the first backend calls (the first scan): ${firstCall.toFixed(1)} ms`);

  const stopTrace = await startTrace(cdp);
  const search = page.locator('[aria-label="Search ports"]');
  const keystrokes = [];
  const clears = [];
  // Each keystroke narrows the list: from "kvfleet-0" (all 100 of our processes, names
  // kvfleet-000 to -099) to one tenth of them, "kvfleet-0N". The typing before it is not timed.
  const shown = () => page.evaluate(() => Number(/Showing (\d+) of/.exec(document.querySelector('.table-footer')?.textContent ?? '')?.[1] ?? -1));
  for (let i = 0; i < REPEATS; i += 1) {
    await search.fill('kvfleet-0');
    await page.locator('.table-footer', { hasText: `Showing ${fleet.sockets.length} of` }).waitFor();
    keystrokes.push(await paintTime(page, () => page.keyboard.press(String((i % 9) + 1)), 'key'));
    const narrowed = await shown();
    if (narrowed !== fleet.sockets.length / 10) throw new Error(`a keystroke left ${narrowed} rows, not ${fleet.sockets.length / 10}`);
    clears.push(await paintTime(page, () => page.locator('[aria-label="Clear search"]').click(), 'clear'));
  }

  const sorts = [];
  for (let i = 0; i < REPEATS; i += 1) {
    const head = ['PID', 'PORT', 'UPTIME', 'PROJECT / SERVICE'][i % 4];
    sorts.push(await paintTime(page, () => page.locator('th button', { hasText: head }).click(), 'sort'));
  }

  const changes = [];
  for (let i = 0; i < REPEATS; i += 1) {
    const label = i % 2 === 0 ? 'Processes' : 'Ports';
    changes.push(await paintTime(page, () => page.locator('.nav-item', { hasText: label }).first().click(), 'page'));
  }
  const traced = await stopTrace();
  const tasks = mainThreadTasks(traced);
  const cpu = (label) => median(cpuBetweenStamps(traced, tasks, label));
  report('a search keystroke', median(keystrokes), TARGET_PAINT_MS, cpu('key'));
  report('clearing the search back to every row', median(clears), TARGET_PAINT_MS, cpu('clear'));
  report('a sort click', median(sorts), TARGET_PAINT_MS, cpu('sort'));
  report('a page change (Ports ⇄ Processes)', median(changes), TARGET_PAINT_MS, cpu('page'));
  if (!(await page.locator('h1', { hasText: 'Ports' }).count())) await page.locator('.nav-item', { hasText: 'Ports' }).first().click();

  // A scan that changes nothing: the renderer main thread's CPU time from the arrival of the
  // scan's answer until the frame after the status bar took the scan's time (the page draws
  // nothing else for it), per scan, the median; a clock tick that falls inside is counted with
  // it. The bridge is the backend and listens itself, so its own entry's CPU and memory figures
  // move with every scan, which the window (no listener of its own) never sees: for a scan that
  // changes nothing the page is answered as for the first watched answer again (the backend
  // still scans for each, and the page holding that answer gets the mark that says so), and a
  // scan with real answers is timed beside it, the bridge's entry changed. For
  // reference, the main thread's CPU time while live less the same while paused (the projects
  // poll and the clock go on in both), per scan.
  await page.evaluate(() => {
    window.kelvaneBench.scans = 0;
    window.kelvaneBench.resolved = 0;
    const last = document.querySelector('.status-bar-last');
    new MutationObserver(() => {
      window.kelvaneBench.scans += 1;
      const id = window.kelvaneBench.scanCall;
      requestAnimationFrame(() => setTimeout(() => console.timeStamp(`scan-done:${id}`), 0));
    }).observe(last, { childList: true, characterData: true, subtree: true });
    window.__KELVANE__.listen('projects-resolved', () => { window.kelvaneBench.resolved += 1; });
  });
  // Calls made with reuseUnchanged go framed: "<generation held>\n<message>", answered with "="
  // or "<generation>\n<envelope>".
  const frozen = { active: false, framed: null, elsewhere: 0 };
  const afterLine = (text) => text.slice(text.indexOf('\n') + 1);
  const withoutBridge = (envelope) => JSON.stringify(JSON.parse(envelope).value.filter((entry) => entry.pid !== bridge.pid));
  await page.route('**/ipc-kept', async (route) => {
    const request = route.request().postData() ?? '';
    if (!frozen.active || !afterLine(request).startsWith('{"cmd":"scan_ports"')) return route.continue();
    const response = await route.fetch();
    const text = await response.text();
    if (frozen.framed === null && text !== '=') frozen.framed = text;
    else if (text !== '=' && withoutBridge(afterLine(text)) !== withoutBridge(afterLine(frozen.framed))) frozen.elsewhere += 1;
    const held = request.slice(0, request.indexOf('\n'));
    return route.fulfill({ response, body: held === frozen.framed.slice(0, frozen.framed.indexOf('\n')) ? '=' : frozen.framed });
  });
  await page.waitForTimeout(2500);
  const traceWindow = async () => {
    const stop = await startTrace(cdp);
    const [scans, resolved] = await page.evaluate(() => [window.kelvaneBench.scans, window.kelvaneBench.resolved]);
    await page.waitForTimeout(SCAN_WINDOW_MS);
    const [scansAfter, resolvedAfter] = await page.evaluate(() => [window.kelvaneBench.scans, window.kelvaneBench.resolved]);
    const events = await stop();
    const tasks = mainThreadTasks(events);
    return { count: scansAfter - scans, resolved: resolvedAfter - resolved, cpu: tasks.reduce((sum, [, , t]) => sum + t, 0) / 1000, events, tasks };
  };
  // Each scan's main-thread time, by call: from its answer's arrival to the frame after its drawing.
  const perScan = ({ events, tasks }) => {
    const stamps = new Map();
    for (const e of events) {
      const match = /^scan-(answer|done):(\d+)$/.exec(String(e.args?.data?.message ?? ''));
      if (e.name !== 'TimeStamp' || !match) continue;
      const stamp = stamps.get(match[2]) ?? {};
      stamp[match[1]] = stamp[match[1]] ?? e.ts;
      stamps.set(match[2], stamp);
    }
    return [...stamps.values()].filter((stamp) => stamp.answer !== undefined && stamp.done !== undefined)
      .map(({ answer, done }) => tasks.filter(([start]) => start >= answer && start <= done).reduce((sum, [, , cpu]) => sum + cpu, 0) / 1000);
  };
  await page.evaluate(() => { window.kelvaneBench.watchScans = true; });
  const live = await traceWindow();
  frozen.active = true;
  await page.waitForTimeout(2500);
  const same = await traceWindow();
  // PAGE_BENCH_TRACE=FILE keeps the trace of the unchanged scans (FILE) and of those with real
  // answers (FILE.changed), to see where the time goes.
  if (process.env.PAGE_BENCH_TRACE) {
    await writeFile(process.env.PAGE_BENCH_TRACE, JSON.stringify({ traceEvents: same.events }));
    await writeFile(`${process.env.PAGE_BENCH_TRACE}.changed`, JSON.stringify({ traceEvents: live.events }));
  }
  frozen.active = false;
  await page.evaluate(() => { window.kelvaneBench.watchScans = false; });
  await page.locator('.live-control').click();
  await page.waitForTimeout(2500);
  const paused = await traceWindow();
  await page.locator('.live-control').click();
  const [changedScans, unchangedScans] = [perScan(live), perScan(same)];
  const difference = same.count > 0 ? (same.cpu - paused.cpu) / same.count : Number.POSITIVE_INFINITY;
  report('main-thread time of an unchanged scan', unchangedScans.length ? median(unchangedScans) : Number.POSITIVE_INFINITY, TARGET_SCAN_MS);
  console.log(`  per scan: ${unchangedScans.map((ms) => ms.toFixed(1)).join(' ')} ms${frozen.elsewhere ? `; ${frozen.elsewhere} real answers changed more than the bridge's own entry` : ''}; `
    + `over ${SCAN_WINDOW_MS / 1000} s the main thread took ${same.cpu.toFixed(1)} ms live (${same.count} scans) and ${paused.cpu.toFixed(1)} ms paused, ${difference.toFixed(1)} ms a scan`);
  console.log(`  with the real answers (the bridge's own entry changed): ${(changedScans.length ? median(changedScans) : Number.NaN).toFixed(1)} ms a scan `
    + `(${changedScans.map((ms) => ms.toFixed(1)).join(' ')})`);
  // The backend sends project attributions only when a pass changed one.
  const resolvedEvents = live.resolved + same.resolved;
  results.push(resolvedEvents === 0);
  console.log(`"projects-resolved" events over ${live.count + same.count} scans`.padEnd(44)
    + ` ${String(resolvedEvents).padStart(7)}      target 0      ${resolvedEvents === 0 ? 'met' : 'MISSED'}`);
  console.log(`  repeats: keystroke ${keystrokes.join(' ')}; clear ${clears.join(' ')}; sort ${sorts.join(' ')}; page ${changes.join(' ')}`);
  await browser.close();
  await bridge.close();
  results.push(await realWindow());
} finally {
  await browser.close();
  await bridge.close();
  await fleet.stop();
}
process.exit(results.every(Boolean) ? 0 : 1);
