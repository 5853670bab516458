// What the page benchmarks share: the built page in headless Chromium over a sample bridge that
// answers from data the benchmark gives (what is measured is the page, not the backend), with the
// render counter turned on; the time from a click until a list is painted; and what polls that
// change nothing draw again.
import { launchBrowser } from '../../ui/e2e/support/browser.js';
import { startStaticServer } from '../../ui/e2e/support/static-server.js';
import { recoveryBridgeScript } from '../../ui/e2e/support/recovery-bridge.js';

export const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

/**
 * Opens the page with the sample bridge's `data` ({entries, commands, timeline}), waits until the
 * Ports page lists every entry, and answers what `measure(page)` answers; closes all after.
 */
export async function withSamplePage(data, measure) {
  const server = await startStaticServer();
  const browser = await launchBrowser({ width: 1440, height: 940 });
  try {
    const page = await browser.context.newPage();
    await page.addInitScript(() => { window.__kvRenderCounts = {}; });
    await page.addInitScript(recoveryBridgeScript(data));
    await page.goto(server.url);
    const count = data.entries.length;
    await page.locator('.table-footer', { hasText: `Showing ${count} of ${count}` }).waitFor({ timeout: 30000 });
    return await measure(page);
  } finally {
    await browser.close();
    await server.close();
  }
}

/**
 * From Settings, the milliseconds from a click on the sidebar's `nav` (or, with `tab`, from a
 * click on that tab of the screen `nav` opened) until `count` elements match `selector` and the
 * frame that shows them is painted.
 */
export function timeToList(page, { nav, tab = null, selector, count = 1 }) {
  return page.evaluate(async ({ nav: name, tab: tabName, selector: wanted, count: enough }) => {
    const frame = () => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 30)));
    const item = (text) => [...document.querySelectorAll('.nav-item')].find((node) => node.textContent.includes(text));
    item('Settings').click();
    await frame();
    if (tabName) {
      item(name).click();
      await frame();
    }
    const start = performance.now();
    if (tabName) [...document.querySelectorAll('[role="tab"]')].find((node) => node.textContent.trim() === tabName).click();
    else item(name).click();
    await new Promise((resolve) => {
      const look = () => (document.querySelectorAll(wanted).length >= enough ? resolve() : requestAnimationFrame(look));
      look();
    });
    await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
    return performance.now() - start;
  }, { nav, tab, selector, count });
}

/** Over `ms`, how often the sample bridge answered `command` and how often `component` was drawn. */
export async function unchangedPolls(page, { command, component, ms = 8000 }) {
  const state = () => page.evaluate(([cmd, name]) => ({
    polled: window.__fakeRecovery.calls.filter(([called]) => called === cmd).length,
    drawn: window.__kvRenderCounts[name] ?? 0,
  }), [command, component]);
  const before = await state();
  await page.waitForTimeout(ms);
  const after = await state();
  return { polled: after.polled - before.polled, redrawn: after.drawn - before.drawn };
}
