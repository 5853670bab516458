// Page screenshots into the directory given as the first argument: the Ports screen at the
// window's widths, and each screen, dialog and drawer at the default window size.
import { mkdir } from 'node:fs/promises';
import path from 'node:path';
import { launchBrowser } from './support/browser.js';
import { startPage } from './support/page-source.js';
import { startListener } from './support/listener.js';

const outDir = path.resolve(process.argv[2] ?? 'build/screenshots');
await mkdir(outDir, { recursive: true });
const source = await startPage();
// Against the real backend, the dialogs are shown for a listener of our own.
const listener = source.bridge ? await startListener() : null;
const shots = [];

function ownRow(page) {
  const rows = page.locator('tbody tr[data-id]');
  if (!listener) return rows.filter({ has: page.locator('.kill-icon:not([disabled])') }).first();
  return rows.filter({ has: page.locator('.port-number', { hasText: new RegExp(`^${listener.port}$`) }) });
}

async function ready(page) {
  await page.waitForFunction(() => {
    const last = document.querySelector('.status-bar-last');
    return last && !last.textContent.includes('Waiting');
  }, null, { timeout: 90000 });
  await page.evaluate(() => document.fonts.ready);
}

async function shoot(page, name) {
  const file = path.join(outDir, `page-${name}.png`);
  await page.screenshot({ path: file });
  shots.push(file);
}

async function navigate(page, label) {
  await page.locator('.nav-item', { hasText: label }).first().click();
}

const scenes = [
  ['settings', async (page) => { await page.keyboard.press('Control+Comma'); await page.waitForSelector('.settings-stack'); }],
  ['help', async (page) => { await page.click('.help-link'); await page.waitForSelector('[role="dialog"]'); }],
  ['drawer', async (page) => { await ownRow(page).click(); await page.waitForSelector('.drawer'); }],
  ['palette', async (page) => { await page.keyboard.press('Control+k'); await page.keyboard.type('find port 5'); }],
  ['context-menu', async (page) => {
    await ownRow(page).click({ button: 'right', position: { x: 300, y: 20 } });
    await page.waitForSelector('.context-menu');
  }],
  ['confirmation', async (page) => {
    await ownRow(page).locator('.kill-icon').click();
    await page.waitForSelector('.confirm-backdrop');
  }],
  ['processes', async (page) => { await navigate(page, 'Processes'); }],
  ['overview', async (page) => { await navigate(page, 'Overview'); }],
  ['check-port', async (page) => { await navigate(page, 'Check a port'); await page.fill('[aria-label="Port number"]', String(listener?.port ?? 5432)); }],
  ['check-port-free', async (page) => { await navigate(page, 'Check a port'); await page.fill('[aria-label="Port number"]', '5999'); }],
];

try {
  for (const width of [1000, 1440, 1600]) {
    const browser = await launchBrowser({ width, height: 940 });
    try {
      const page = await source.open(browser.context);
      await ready(page);
      await shoot(page, `ports-${width}`);
      if (width === 1440) {
        for (const [name, act] of scenes) {
          await page.reload();
          await ready(page);
          await act(page);
          await page.waitForTimeout(150);
          await shoot(page, name);
        }
      }
    } finally {
      await browser.close();
    }
  }
} finally {
  await listener?.stop();
  await source.close();
}
console.log(`page screenshots (${source.kind}):\n${shots.join('\n')}`);
