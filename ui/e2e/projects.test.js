// The Projects screen against the real backend: a git repository made here, a listener started
// inside it, and an editor and a file browser that are scripts first on the backend's PATH.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { chmod, mkdir, mkdtemp, readFile, realpath, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { launchBrowser } from './support/browser.js';
import { startPage } from './support/page-source.js';
import { startListener } from './support/listener.js';
import { SCREENSHOTS, testBridgeAvailable } from './support/test-bridge.js';
import { findRow } from './support/rows.js';

const PACKAGE = 'kelvane-e2e-shop';
const NAME = 'Kelvane E2e Shop'; // the package name as the page shows it
const skip = !testBridgeAvailable() && 'the loopback test bridge is not built';

let workDir;
let projectRoot;
let records;
let source;
let browser;
let listener;

// A program that writes its working directory and arguments, one a line, to `record`, then exits 0.
async function recordingProgram(bin, name, record) {
  const file = path.join(bin, name);
  await writeFile(file, `#!/bin/sh\n{ pwd; for argument in "$@"; do printf '%s\\n' "$argument"; done; } > "${record}.tmp"\nmv "${record}.tmp" "${record}"\n`);
  await chmod(file, 0o755);
}

async function recorded(record, timeoutMs = 15000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    try {
      const [cwd, ...argv] = (await readFile(record, 'utf8')).split('\n').slice(0, -1);
      return { cwd, argv };
    } catch (error) {
      if (error.code !== 'ENOENT' || Date.now() > deadline) throw error;
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
  }
}

before(async () => {
  if (skip) return;
  workDir = await realpath(await mkdtemp(path.join(tmpdir(), 'kelvane-e2e-projects-')));
  projectRoot = path.join(workDir, 'code', 'shop');
  await mkdir(projectRoot, { recursive: true });
  await writeFile(path.join(projectRoot, 'package.json'), JSON.stringify({ name: PACKAGE, scripts: { dev: 'vite' }, devDependencies: { vite: '5.0.0' } }));
  const git = (...args) => execFileSync('git', ['-c', 'user.name=Kelvane Test', '-c', 'user.email=test@example.invalid', '-c', 'init.defaultBranch=main', ...args], { cwd: projectRoot, stdio: 'ignore' });
  git('init', '-q');
  git('remote', 'add', 'origin', 'https://github.com/kelvane-tests/shop.git');
  git('add', 'package.json');
  git('commit', '-q', '-m', 'first');

  const bin = path.join(workDir, 'bin');
  await mkdir(bin);
  records = { editor: path.join(workDir, 'editor.record'), opener: path.join(workDir, 'opener.record') };
  await recordingProgram(bin, 'code', records.editor);
  await recordingProgram(bin, 'xdg-open', records.opener);

  await mkdir(SCREENSHOTS, { recursive: true });
  source = await startPage({ requireBridge: true, env: { PATH: `${bin}:${process.env.PATH}` } });
  browser = await launchBrowser({ width: 1440, height: 940 });
  listener = await startListener({ cwd: projectRoot });
});

after(async () => {
  await listener?.stop();
  await browser?.close();
  await source?.close();
  if (workDir) await rm(workDir, { recursive: true, force: true });
});

async function openProjects(page) {
  await page.locator('.nav-item', { hasText: 'Projects' }).click();
  const card = page.locator('.project-card', { has: page.locator('.project-title-button strong', { hasText: NAME }) });
  await card.waitFor({ timeout: 60000 });
  return card;
}

test('the Projects screen lists the running project, pins it and opens it in the editor', { skip }, async () => {
  const page = await source.open(browser.context);
  const card = await openProjects(page);
  assert.equal(await card.getAttribute('data-root'), projectRoot);
  await card.locator('.running-badge.active', { hasText: 'Running' }).waitFor({ timeout: 30000 });
  const service = card.locator('.service-row', { hasText: `PID ${listener.pid}` });
  await service.waitFor();
  assert.match(await service.textContent(), new RegExp(`:${listener.port}`));
  assert.match(await card.locator('.project-meta').textContent(), /main.*Vite.*kelvane-tests\/shop/);

  await card.locator(`[aria-label="Pin ${NAME}"]`).click();
  await card.locator(`.pin-button.pinned[aria-label="Unpin ${NAME}"]`).waitFor();
  await page.locator('.view-tab', { hasText: 'Pinned' }).click();
  await card.waitFor();
  const stored = JSON.parse(await readFile(path.join(source.bridge.dataHome, 'kelvane', 'recent-projects.json'), 'utf8'));
  const mine = stored.find((project) => project.identity.rootPath === projectRoot);
  assert.equal(mine?.pinned, true, 'the pin is in the recent-projects file');

  await card.locator('[data-action="editor"]', { hasText: 'Open in VS Code' }).click();
  await page.locator('.toast', { hasText: `Opened ${NAME} in VS Code` }).waitFor();
  const editor = await recorded(records.editor);
  assert.deepEqual(editor.argv, [projectRoot], 'the project directory is the editor\'s only argument');
  assert.ok(editor.cwd.length > 0);

  await page.evaluate(() => document.fonts.ready);
  await page.screenshot({ path: path.join(SCREENSHOTS, 'page-projects.png') });
  await card.locator('.project-title-button').click();
  const drawer = page.locator(`[aria-label="Project details for ${NAME}"]`);
  await drawer.waitFor();
  assert.match(await drawer.textContent(), /Branch\s*main/);
  await page.screenshot({ path: path.join(SCREENSHOTS, 'page-project-drawer.png') });
  await page.keyboard.press('Escape');
  await drawer.waitFor({ state: 'detached' });
  await page.close();
});

test('the context menu of the project\'s port offers its project actions', { skip }, async () => {
  const page = await source.open(browser.context);
  const row = await findRow(page, listener.port);
  await row.waitFor({ timeout: 60000 });
  // The project arrives with a later scan than the row itself.
  await row.locator('.project-badge', { hasText: NAME }).waitFor({ timeout: 30000 });
  await row.click({ button: 'right' });
  const menu = page.locator('.context-menu');
  await menu.waitFor();
  const items = await menu.locator('.project-menu-actions [role="menuitem"]').allTextContents();
  assert.deepEqual(items, ['Open in VS Code', 'Open Repository', 'Reveal Directory', 'Copy Project Path']);
  await menu.locator('[role="menuitem"]', { hasText: 'Reveal Directory' }).click();
  await menu.waitFor({ state: 'detached' });
  await page.locator('.toast', { hasText: 'Revealed project directory' }).waitFor();
  assert.deepEqual((await recorded(records.opener)).argv, [projectRoot]);
  await page.close();
});
