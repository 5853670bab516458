// The page's bundle budget for usage reporting: how much the reporting client adds to the browser
// preview's script, gzipped, against a budget of 5 KB, and as a share of that preview bundle
// built in the same run; beside it the embedded page's script with and without the reporting
// code in its sources (the embedded page is built without reporting settings, so it should carry
// none of it). Everything is built into a temporary directory; ui/dist is left alone.
//
//   node bench/bundle_size_bench.mjs
import { mkdtemp, readFile, readdir, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { gzipSync } from 'node:zlib';
import { buildPage } from '../ui/scripts/build.js';

const BUDGET_BYTES = 5 * 1024;
// A placeholder collector: the bundle is only measured, never served.
const REPORTING = { endpoint: 'https://collector.invalid/api/collect', key: 'bundle-bench-key' };

// Builds the page as if the reporting guard were not in its sources.
const withoutReporting = {
  name: 'without-reporting',
  setup(build) {
    build.onResolve({ filter: /reporting\/guard\.js$/ }, (args) => ({ path: args.path, namespace: 'no-reporting' }));
    build.onLoad({ filter: /.*/, namespace: 'no-reporting' }, () => ({ contents: 'export const startReporting = () => null;', loader: 'js' }));
  },
};

async function scriptSize(dir) {
  const assets = path.join(dir, 'assets');
  const script = (await readdir(assets)).find((name) => name.endsWith('.js'));
  const bytes = await readFile(path.join(assets, script));
  return { raw: bytes.length, gzip: gzipSync(bytes, { level: 9 }).length };
}

const kb = (bytes) => `${(bytes / 1024).toFixed(2)} KB`;
const out = await mkdtemp(path.join(tmpdir(), 'kelvane-bundle-bench-'));
try {
  const build = async (name, options) => {
    const dir = path.join(out, name);
    await buildPage({ outDir: dir, ...options });
    return scriptSize(dir);
  };
  const preview = await build('preview-reporting', { reporting: REPORTING });
  const previewPlain = await build('preview-plain', {});
  const embeddedBefore = await build('embedded-without', { plugins: [withoutReporting] });
  const embeddedAfter = await build('embedded-with', {});

  const added = preview.gzip - previewPlain.gzip;
  console.log(`preview script with reporting:    ${kb(preview.raw)} raw, ${kb(preview.gzip)} gzipped`);
  console.log(`preview script without reporting: ${kb(previewPlain.raw)} raw, ${kb(previewPlain.gzip)} gzipped`);
  console.log(`reporting client adds ${kb(added)} gzipped = ${((100 * added) / preview.gzip).toFixed(1)}% of the preview bundle (budget ${kb(BUDGET_BYTES)})`);
  console.log(`embedded script without the reporting code: ${kb(embeddedBefore.raw)} raw, ${kb(embeddedBefore.gzip)} gzipped`);
  console.log(`embedded script with it (as built):         ${kb(embeddedAfter.raw)} raw, ${kb(embeddedAfter.gzip)} gzipped (a difference of ${embeddedAfter.gzip - embeddedBefore.gzip} bytes)`);
  if (added > BUDGET_BYTES) {
    console.log('bundle budget missed');
    process.exitCode = 1;
  }
} finally {
  await rm(out, { recursive: true, force: true });
}
