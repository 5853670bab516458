// The window paint benchmark's five actions (bench/support/window-actions.json) in headless
// Chromium, for the figures beside the window's (bench/window_paint_bench.cpp): the page against
// the real backend through the loopback test bridge, or with --preview the browser preview's
// sample workspace. Each figure is the median over the repeats of the time from just before the
// action to the end of the frame that follows it.
//
//   node bench/window_paint_chromium.mjs [--preview] [--listeners N]   (KELVANE_BUILD_DIR: the build)
import { readFile, mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchBrowser } from '../ui/e2e/support/browser.js';

const here = path.dirname(fileURLToPath(import.meta.url));
const REPEATS = 7;
const { actions } = JSON.parse(await readFile(path.join(here, 'support', 'window-actions.json'), 'utf8'));
const preview = process.argv.includes('--preview');
const at = process.argv.indexOf('--listeners');
const listeners = at > 0 ? Number(process.argv[at + 1]) : 0;

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const frameEnd = 'await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));';
const run = (page, body) => page.evaluate(`(async () => { ${body} })()`);

async function measure(page) {
  const figures = [];
  for (const action of actions) {
    const times = [];
    for (let i = 0; i < REPEATS; i += 1) {
      await run(page, `${action.prepare} ${frameEnd} ${frameEnd}`);
      times.push(await run(page, `const start = performance.now(); ${action.act} ${frameEnd} return performance.now() - start;`));
      if (action.after) await run(page, `${action.after} ${frameEnd}`);
    }
    figures.push([action.name, median(times)]);
  }
  return figures;
}

const cleanups = [];
try {
  let url;
  let bridge = null;
  if (preview) {
    const { buildPage } = await import('../ui/scripts/build.js');
    const { startStaticServer } = await import('../ui/e2e/support/static-server.js');
    const out = await mkdtemp(path.join(tmpdir(), 'kelvane-paint-'));
    cleanups.push(() => rm(out, { recursive: true, force: true }));
    await buildPage({ outDir: out });
    const server = await startStaticServer({ dist: out });
    cleanups.push(() => server.close());
    url = server.url;
  } else {
    const { startTestBridge, testBridgeAvailable } = await import('../ui/e2e/support/test-bridge.js');
    if (!testBridgeAvailable()) {
      console.log('window paint (Chromium): build kelvane-test-bridge first');
      process.exit(1);
    }
    if (listeners > 0) {
      const { startFleet } = await import('../ui/e2e/support/listener-fleet.js');
      const fleet = await startFleet({ processes: Math.ceil(listeners / 5), perProcess: 5 });
      cleanups.push(() => fleet.stop());
    }
    bridge = await startTestBridge();
    cleanups.push(() => bridge.close());
    url = bridge.url;
  }
  const browser = await launchBrowser({ width: 1440, height: 940 });
  cleanups.push(() => browser.close());
  if (bridge) await bridge.prepare(browser.context);
  const page = await browser.context.newPage();
  await page.goto(url);
  await page.waitForSelector('tbody tr[data-id]');
  const rows = await page.evaluate(() => document.querySelector('.table-footer')?.textContent ?? '');
  console.log(`Chromium${preview ? ', preview' : ''}: ${rows.trim()}`);
  for (const [name, ms] of await measure(page)) console.log(`  ${name.padEnd(18)} ${ms.toFixed(1)} ms`);
} finally {
  for (const cleanup of cleanups.reverse()) await cleanup();
}
