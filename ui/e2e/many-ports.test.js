// Five hundred sockets of the test's own through the real backend: the table draws only the rows
// in view, and scrolling, sorting and searching still show the right rows.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser } from './support/browser.js';
import { startPage } from './support/page-source.js';
import { fleetAvailable, fleetName, startFleet } from './support/listener-fleet.js';

let source;
let browser;
let fleet;
const bridge = (await import('./support/test-bridge.js')).testBridgeAvailable();
const skip = (!bridge && 'the loopback test bridge is not built') || (!fleetAvailable() && 'the test listener is not built');

before(async () => {
  if (skip) return;
  fleet = await startFleet({ processes: 100, perProcess: 5 });
  source = await startPage({ requireBridge: true });
  browser = await launchBrowser({ width: 1440, height: 940 });
});

after(async () => {
  await browser?.close();
  await source?.close();
  await fleet?.stop();
});

/**
 * Every drawn row shows the entry it stands for: its id, port, pid and label agree (a row that
 * takes over another's elements must leave none of the other's texts behind).
 */
async function rowsAgree(page) {
  const wrong = await page.evaluate(() => [...document.querySelectorAll('tbody tr[data-id]')].filter((row) => {
    const [, , port, pid] = /^(TCP|UDP):(.*):(\d+):(\d*)$/.exec(row.getAttribute('data-id')).slice(1);
    return row.querySelector('.port-number').textContent !== port
      || row.querySelector('.col-pid').textContent !== (pid || '—')
      || !row.getAttribute('aria-label').endsWith(`on port ${port}`)
      || !row.querySelector('.star-button').getAttribute('aria-label').endsWith(`port ${port}`);
  }).map((row) => row.getAttribute('data-id')));
  assert.deepEqual(wrong, [], 'rows whose texts belong to another entry');
}

/** The rows the table shows between its head and its bottom edge, as [aria-rowindex, port]. */
async function rowsInView(page) {
  await rowsAgree(page);
  return page.evaluate(() => {
    const scroller = document.querySelector('.table-scroll');
    const box = scroller.getBoundingClientRect();
    const head = scroller.querySelector('thead').getBoundingClientRect().bottom;
    return [...scroller.querySelectorAll('tbody tr[data-id]')]
      .filter((row) => {
        const r = row.getBoundingClientRect();
        return r.bottom > head + 1 && r.top < box.bottom - 1;
      })
      .map((row) => [Number(row.getAttribute('aria-rowindex')), Number(row.querySelector('.port-number').textContent)]);
  });
}

async function settled(page) {
  await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
}

test('500 rows: only those in view are drawn; scroll, sort and search show the right ones', { skip }, async () => {
  const page = await source.open(browser.context);
  const ours = fleet.sockets.map((socket) => socket.port);
  // Every socket of the fleet has reached the list (the scanner sees the whole machine).
  await page.waitForFunction((count) => {
    const footer = document.querySelector('.table-footer')?.textContent ?? '';
    const match = /of (\d+) ports/.exec(footer);
    return match && Number(match[1]) >= count;
  }, ours.length, { timeout: 90000 });
  await page.fill('[aria-label="Search ports"]', 'kvfleet-');
  await page.locator('.table-footer', { hasText: `Showing ${ours.length} of` }).waitFor({ timeout: 30000 });
  const drawn = await page.locator('tbody tr[data-id]').count();
  assert.ok(drawn > 5 && drawn < 80, `${drawn} rows drawn of ${ours.length}`);

  // Ascending by port, then id: the n-th row of the list is the n-th of our ports in order.
  const ascending = [...ours].sort((a, b) => a - b);
  const expectAt = (order, [rowIndex, port]) => assert.equal(port, order[rowIndex - 2], `row ${rowIndex - 1}`);
  const firstView = await rowsInView(page);
  assert.ok(firstView.length >= 5);
  assert.equal(firstView[0][0], 2, 'the first row of the list is at the top');
  firstView.forEach((row) => expectAt(ascending, row));

  for (const fraction of [0.37, 0.81, 1]) {
    await page.evaluate((f) => {
      const scroller = document.querySelector('.table-scroll');
      scroller.scrollTop = f * (scroller.scrollHeight - scroller.clientHeight);
    }, fraction);
    await settled(page);
    const view = await rowsInView(page);
    assert.ok(view.length >= 5, `rows in view at ${fraction}`);
    view.forEach((row) => expectAt(ascending, row));
    if (fraction === 1) assert.equal(view[view.length - 1][0], ours.length + 1, 'the last row is reachable');
  }

  // A sort starts the list at its top, in the new order. Its frame holds only the rows in view
  // (the last may start at the view's very edge); the margin's rows below follow in the frames
  // after it. Live updates are paused meanwhile: a scan's new list keeps its margin, and one
  // landing inside the frame of the sort would draw it there.
  await page.getByRole('button', { name: 'Pause live updates' }).click();
  await page.evaluate(() => {
    window.rowsBelowView = () => {
      const bottom = document.querySelector('.table-scroll').getBoundingClientRect().bottom;
      return [...document.querySelectorAll('tbody tr[data-id]')].filter((row) => row.getBoundingClientRect().top >= bottom).length;
    };
  });
  const belowInSortFrame = await page.evaluate(async () => {
    document.querySelector('th.col-port button').click();
    await new Promise((resolve) => requestAnimationFrame(resolve));
    return window.rowsBelowView();
  });
  assert.ok(belowInSortFrame <= 1, `${belowInSortFrame} rows below the view drawn in the frame of the sort`);
  await page.waitForFunction(() => window.rowsBelowView() > 2);
  await page.getByRole('button', { name: 'Resume live updates' }).click();
  await settled(page);
  const descending = [...ascending].reverse();
  const sorted = await rowsInView(page);
  assert.equal(sorted[0][0], 2);
  sorted.forEach((row) => expectAt(descending, row));

  // The same list grouped by process: a header before each process's rows, every row its own.
  await page.locator('.nav-item', { hasText: 'Processes' }).first().click();
  await settled(page);
  await rowsAgree(page);
  const grouping = await page.evaluate(() => [...document.querySelectorAll('tbody tr.group-header, tbody tr[data-id]')]
    .map((row) => (row.classList.contains('group-header')
      ? `pid ${/PID (\d+)/.exec(row.querySelector('.group-header-line > .mono').textContent)[1]}`
      : row.querySelector('.col-pid').textContent)));
  assert.match(grouping[0], /^pid /);
  let group = null;
  for (const item of grouping) {
    if (item.startsWith('pid ')) group = item.slice(4);
    else assert.equal(item, group, 'a row under the header of its process');
  }
  await page.locator('.nav-item', { hasText: 'Ports' }).first().click();
  await settled(page);
  await rowsAgree(page);

  // A narrower search: exactly one process's five sockets.
  await page.fill('[aria-label="Search ports"]', fleetName(42));
  await page.locator('.table-footer', { hasText: 'Showing 5 of' }).waitFor();
  const process42 = fleet.sockets.filter((socket) => socket.name === fleetName(42)).map((socket) => socket.port).sort((a, b) => b - a);
  assert.deepEqual((await rowsInView(page)).map(([, port]) => port), process42);
  await page.close();
});

test('the focused row stays in the document while the table scrolls away from it', { skip }, async () => {
  const page = await source.open(browser.context);
  await page.fill('[aria-label="Search ports"]', 'kvfleet-');
  await page.locator('.table-footer', { hasText: `Showing ${fleet.sockets.length} of` }).waitFor({ timeout: 90000 });
  const first = page.locator('tbody tr[data-id]').first();
  const id = await first.getAttribute('data-id');
  await first.focus();
  await page.evaluate(() => { document.querySelector('.table-scroll').scrollTop = 1e6; });
  await settled(page);
  assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('data-id')), id);
  await page.keyboard.press('Enter');
  await page.locator('.drawer').waitFor();
  await page.close();
});

test('rows the style sheet makes taller are measured anew, with no new scan or input: the list takes their height', { skip }, async () => {
  const page = await source.open(browser.context);
  await page.fill('[aria-label="Search ports"]', 'kvfleet-');
  await page.locator('.table-footer', { hasText: `Showing ${fleet.sockets.length} of` }).waitFor({ timeout: 90000 });
  await settled(page);
  const listHeight = () => page.evaluate(() => document.querySelector('.port-table tbody').getBoundingClientRect().height);
  const before = await listHeight();
  await page.addStyleTag({ content: '.port-table tbody tr[data-id] td { height: 90px; }' });
  const rowHeight = await page.evaluate(() => document.querySelector('tbody tr[data-id]').offsetHeight);
  assert.ok(rowHeight >= 90, `rows are ${rowHeight} px`);
  await page.waitForFunction(({ count, height }) => {
    const body = document.querySelector('.port-table tbody');
    return Math.abs(body.getBoundingClientRect().height - count * height) < 2;
  }, { count: fleet.sockets.length, height: rowHeight }, { timeout: 30000 });
  assert.ok(await listHeight() > before);
  await rowsAgree(page);
  await page.close();
});

test('scans that change what the rows show, not where they stand, ask for no animation frame', { skip }, async () => {
  const page = await source.open(browser.context);
  await page.fill('[aria-label="Search ports"]', 'kvfleet-');
  await page.locator('.table-footer', { hasText: `Showing ${fleet.sockets.length} of` }).waitFor({ timeout: 90000 });
  await settled(page);
  // From here on every frame the page asks for is counted, and every scan's time in the status bar.
  await page.evaluate(() => {
    window.framesAsked = 0;
    const ask = window.requestAnimationFrame.bind(window);
    window.requestAnimationFrame = (callback) => {
      window.framesAsked += 1;
      return ask(callback);
    };
    window.scansShown = 0;
    new MutationObserver(() => { window.scansShown += 1; })
      .observe(document.querySelector('.status-bar-last'), { characterData: true, childList: true, subtree: true });
  });
  // Each scan moves the scan's time and sets the Refresh button's busy flag twice; the bridge's
  // own row, outside this search, changes its CPU figure between scans, so the list found for
  // the search is made anew while its rows stand where they stood.
  // Polled on a timer: Playwright's default polling asks for a frame itself.
  await page.waitForFunction(() => window.scansShown >= 3, null, { polling: 100, timeout: 60000 });
  assert.equal(await page.evaluate(() => window.framesAsked), 0, 'animation frames asked for over three scans');
  await page.close();
});
