// Checks the built page in ui/dist: every manifest entry exists, names are hashed,
// and the page carries the content security policy with no inline script.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const distDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', 'dist');
const built = existsSync(path.join(distDir, 'asset-manifest.json'));

test('the manifest lists the page, one script, one style sheet, fonts and an icon', { skip: !built && 'ui/dist not built' }, () => {
  const { files } = JSON.parse(readFileSync(path.join(distDir, 'asset-manifest.json'), 'utf8'));
  for (const entry of files) {
    assert.equal(entry.path, `/${entry.file}`);
    assert.ok(existsSync(path.join(distDir, entry.file)), entry.file);
  }
  const types = files.map((entry) => entry.type);
  assert.equal(types.filter((t) => t === 'text/html').length, 1);
  assert.equal(types.filter((t) => t === 'text/javascript').length, 1);
  assert.equal(types.filter((t) => t === 'text/css').length, 1);
  assert.ok(types.includes('font/woff2'));
  assert.ok(types.includes('image/svg+xml'));
  assert.ok(files.some((e) => e.path === '/favicon.svg'));
  for (const entry of files.filter((e) => e.file.startsWith('assets/'))) {
    assert.match(entry.file, /^assets\/[\w.-]+-[A-Za-z0-9]{8,}\.\w+$/);
  }
});

test('the page has the policy meta and no inline script', { skip: !built && 'ui/dist not built' }, () => {
  const page = readFileSync(path.join(distDir, 'index.html'), 'utf8');
  assert.ok(page.includes(`content="default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; font-src 'self'; connect-src 'self'"`));
  for (const match of page.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/g)) {
    assert.match(match[1], /\bsrc="/);
    assert.equal(match[2].trim(), '');
  }
  const script = readFileSync(path.join(distDir, page.match(/src="\/([^"]+\.js)"/)[1]), 'utf8');
  assert.ok(!/\beval\(|new Function\(/.test(script), 'the bundle must not need eval');
});
