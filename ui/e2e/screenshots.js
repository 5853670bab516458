// Page screenshots at the window's widths, written to the directory given as the first argument.
import { mkdir } from 'node:fs/promises';
import path from 'node:path';
import { launchBrowser } from './support/browser.js';
import { startPage } from './support/page-source.js';

const outDir = path.resolve(process.argv[2] ?? 'build/screenshots');
await mkdir(outDir, { recursive: true });
const source = await startPage();
const shots = [];
try {
  for (const width of [1000, 1440, 1600]) {
    const browser = await launchBrowser({ width, height: 940 });
    try {
      const page = await source.open(browser.context);
      await page.waitForSelector('.status-bar-last:not(:empty)');
      await page.waitForFunction(() => !document.querySelector('.status-bar-last').textContent.includes('Waiting'));
      await page.evaluate(() => document.fonts.ready);
      const file = path.join(outDir, `page-ports-${width}.png`);
      await page.screenshot({ path: file });
      shots.push(file);
      if (width === 1440) {
        await page.keyboard.press('Control+Comma');
        await page.waitForSelector('.settings-stack');
        shots.push(path.join(outDir, 'page-settings-1440.png'));
        await page.screenshot({ path: shots.at(-1) });
        await page.click('.help-link');
        await page.waitForSelector('[role="dialog"]');
        shots.push(path.join(outDir, 'page-help-1440.png'));
        await page.screenshot({ path: shots.at(-1) });
      }
    } finally {
      await browser.close();
    }
  }
} finally {
  await source.close();
}
console.log(`page screenshots (${source.kind}):\n${shots.join('\n')}`);
