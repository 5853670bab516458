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

// Builds into temporary directories: the preview's policy and settings, and the refusals.
test('a preview built with a collector reaches only that origin; without one it is the embedded policy', { timeout: 120000 }, async (t) => {
  const { buildPage, contentSecurityPolicy, CONTENT_SECURITY_POLICY, EMBEDDED_DIST } = await import('../scripts/build.js');
  const { mkdtemp, rm } = await import('node:fs/promises');
  const { tmpdir } = await import('node:os');
  const scriptOf = (dir) => {
    const page = readFileSync(path.join(dir, 'index.html'), 'utf8');
    return { page, script: readFileSync(path.join(dir, page.match(/src="\/([^"]+\.js)"/)[1]), 'utf8') };
  };
  const out = await mkdtemp(path.join(tmpdir(), 'kelvane-preview-build-'));
  t.after(() => rm(out, { recursive: true, force: true }));

  await buildPage({ outDir: path.join(out, 'reporting'), reporting: { endpoint: ' http://127.0.0.1:4999/api/collect ', key: ' preview-key ' } });
  const reporting = scriptOf(path.join(out, 'reporting'));
  assert.ok(reporting.page.includes(`connect-src 'self' http://127.0.0.1:4999"`));
  assert.equal(contentSecurityPolicy('https://c.example'), `${CONTENT_SECURITY_POLICY} https://c.example`);
  assert.ok(reporting.script.includes('http://127.0.0.1:4999/api/collect') && reporting.script.includes('preview-key'));
  assert.ok(reporting.script.includes('tm_anon_'));

  await buildPage({ outDir: path.join(out, 'plain'), reporting: { endpoint: '', key: '' } });
  const plain = scriptOf(path.join(out, 'plain'));
  assert.ok(plain.page.includes(`connect-src 'self'"`));
  assert.ok(!plain.script.includes('tm_anon_'), 'a build without settings carries no reporting client');

  const refusals = [
    [{ outDir: EMBEDDED_DIST, reporting: { endpoint: 'https://c.example/api/collect', key: 'k' } }, /embedded page is always built without usage reporting/],
    [{ outDir: path.join(out, 'x'), reporting: { endpoint: 'http://c.example/api/collect', key: 'k' } }, /must be https/],
    [{ outDir: path.join(out, 'x'), reporting: { endpoint: 'https://c.example/api/collect', key: '' } }, /both a collection endpoint and a key/],
    [{ outDir: path.join(out, 'x'), reporting: { endpoint: 'https://u:p@c.example/api/collect', key: 'k' } }, /user name or password/],
  ];
  for (const [options, message] of refusals) await assert.rejects(buildPage(options), message);
  assert.ok(!existsSync(path.join(out, 'x')), 'a refused build writes nothing');
});

test('the embedded page carries no reporting client and no collector', { skip: !built && 'ui/dist not built' }, () => {
  const page = readFileSync(path.join(distDir, 'index.html'), 'utf8');
  const script = readFileSync(path.join(distDir, page.match(/src="\/([^"]+\.js)"/)[1]), 'utf8');
  assert.ok(!script.includes('tm_anon_') && !script.includes('tm_session_'));
  assert.ok(!/https?:\/\/[^"'\s]*\/api\/collect/.test(script));
});

test('the page shows the version that ui/package.json keeps for the whole build', async () => {
  const { APP_VERSION } = await import('../src/version.js');
  const { version } = JSON.parse(readFileSync(path.resolve(distDir, '..', 'package.json'), 'utf8'));
  assert.match(version, /^\d+\.\d+\.\d+$/);
  assert.equal(APP_VERSION, version);
});
