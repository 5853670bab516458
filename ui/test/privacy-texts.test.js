// The page's privacy claims: the window keeps them; a preview built with usage reporting shows
// one disclosure in place of each, and tells the reporting hook of every page change.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { byText, click, renderApp, scriptedBackend } from './dom.js';
import { createPreviewBackend } from '../src/backend/preview.js';
import { memoryStorage } from './fixtures.js';

const DISCLOSURE = 'This preview reports anonymous usage. The desktop app sends nothing.';
const CLAIMS = [/No accounts, no telemetry\./, /No accounts, analytics, or remote backend\./, /No analytics\. No telemetry\. No cloud\./];

function previewBackend(storage) {
  const global = { navigator: { platform: 'Linux', clipboard: { writeText: async () => {} } }, open: () => {} };
  return createPreviewBackend({ storage, global });
}

/** The sidebar, the help dialog and the Settings screen, as one text each. */
async function privacyTexts(page) {
  const sidebar = page.$('.local-note').textContent;
  await click(byText(page.root, '.help-link', 'Help & shortcuts'));
  const help = document.querySelector('.help-tip:last-of-type')?.textContent ?? '';
  await click(document.querySelector('[aria-label="Close help"]'));
  await click(byText(page.root, '.nav-item', 'Settings'));
  const settings = page.$('.settings-privacy').textContent;
  return [sidebar, help, settings];
}

test('the three claims stay in the window and in a preview that reports nothing', async (t) => {
  const cases = [
    { name: 'the window, even if told reporting were configured', backend: () => scriptedBackend(), reporting: { configured: true, pageChanged: () => {} } },
    { name: 'a preview built without reporting', backend: previewBackend, reporting: null },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const storage = memoryStorage();
      const page = await renderApp({ backend: c.backend(storage), storage, reporting: c.reporting });
      const texts = await privacyTexts(page);
      texts.forEach((text, index) => {
        assert.match(text, CLAIMS[index]);
        assert.ok(!text.includes(DISCLOSURE));
      });
      await page.unmount();
    });
  }
});

test('a preview that reports shows the disclosure in their place and reports page changes', async () => {
  const storage = memoryStorage();
  const pages = [];
  const page = await renderApp({ backend: previewBackend(storage), storage, reporting: { configured: true, pageChanged: (name) => pages.push(name) } });
  const texts = await privacyTexts(page);
  texts.forEach((text, index) => {
    assert.ok(text.includes(DISCLOSURE), text);
    assert.doesNotMatch(text, CLAIMS[index]);
    assert.doesNotMatch(text, /telemetry|analytics/i);
  });
  assert.match(texts[2], /Your settings are saved automatically on this device\./);
  assert.deepEqual(pages, ['Settings']);
  await click(byText(page.root, '.nav-item', 'Projects'));
  assert.deepEqual(pages, ['Settings', 'Projects']);
  await page.unmount();
});
