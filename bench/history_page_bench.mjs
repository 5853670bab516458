// Run History with 500 recorded commands beside the Ports page with 500 entries, in headless
// Chromium in the same run, over a sample bridge that answers both at once (what is measured is
// the page, not the backend): the time from a click on the sidebar until the page's list is
// painted, the median of several repeats, for History and for Ports; and how many command cards
// are drawn again by polls that change nothing (none, by a render counter the bench turns on).
//
//   node bench/history_page_bench.mjs [--compare]
//
// Target: History within 1.5 times the Ports page's time; no card drawn by an unchanged poll.
import { launchBrowser } from '../ui/e2e/support/browser.js';
import { startStaticServer } from '../ui/e2e/support/static-server.js';
import { recoveryBridgeScript, sampleCommand, sampleEntry } from '../ui/e2e/support/recovery-bridge.js';

const REPEATS = 9;
const RATIO = 1.5;
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

const entries = Array.from({ length: 500 }, (_, i) => sampleEntry({ port: 20000 + i, pid: 10000 + Math.floor(i / 5), process: `kvfleet-${Math.floor(i / 5)}` }));
const commands = Array.from({ length: 500 }, (_, i) => sampleCommand(`cmd-${i}`, { port: 20000 + i, ago: 600 + i }));

const server = await startStaticServer();
const browser = await launchBrowser({ width: 1440, height: 940 });
let ok = true;
try {
  const page = await browser.context.newPage();
  await page.addInitScript(() => { window.__kvRenderCounts = {}; });
  await page.addInitScript(recoveryBridgeScript({ entries, commands }));
  await page.goto(server.url);
  await page.locator('.table-footer', { hasText: 'Showing 500 of 500' }).waitFor({ timeout: 30000 });

  // From Settings to `label`, until `selector` is in the document and the frame that shows it painted.
  const open = (label, selector) => page.evaluate(async ([name, wanted]) => {
    const item = (text) => [...document.querySelectorAll('.nav-item')].find((node) => node.textContent.includes(text));
    item('Settings').click();
    await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 30)));
    const start = performance.now();
    item(name).click();
    await new Promise((resolve) => {
      const look = () => (document.querySelector(wanted) ? resolve() : requestAnimationFrame(look));
      look();
    });
    await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
    return performance.now() - start;
  }, [label, selector]);

  const ports = [];
  const history = [];
  for (let i = 0; i < REPEATS; i += 1) {
    ports.push(await open('Ports', 'tbody tr[data-id]'));
    history.push(await open('History', '.command-list .command-history-card'));
  }
  const [p, h] = [median(ports), median(history)];
  const met = h <= p * RATIO;
  ok &&= met;
  console.log(`Ports page, 500 entries        ${p.toFixed(1).padStart(7)} ms (median of ${REPEATS})`);
  console.log(`Run History, 500 commands      ${h.toFixed(1).padStart(7)} ms   target ≤ ${(p * RATIO).toFixed(1)} ms (1.5 × Ports)   ${met ? 'met' : 'MISSED'}`);

  const before = await page.evaluate(() => window.__kvRenderCounts['command-card']);
  const polls = () => page.evaluate(() => window.__fakeRecovery.calls.filter(([cmd]) => cmd === 'recovery_history').length);
  const pollsBefore = await polls();
  await page.waitForTimeout(8000);
  const redrawn = (await page.evaluate(() => window.__kvRenderCounts['command-card'])) - before;
  const polled = (await polls()) - pollsBefore;
  ok &&= redrawn === 0 && polled >= 2;
  console.log(`cards drawn by ${polled} unchanged polls      ${String(redrawn).padStart(4)}        target 0   ${redrawn === 0 && polled >= 2 ? 'met' : 'MISSED'}`);
} finally {
  await browser.close();
  await server.close();
}
process.exit(ok ? 0 : 1);
