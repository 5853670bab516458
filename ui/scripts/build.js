// Bundles the page into ui/dist: the page, its icon, one script, one style sheet and the fonts,
// script, style sheet and fonts under content-hashed names, plus asset-manifest.json for the
// embed generator. ui/dist is embedded in the executable and always built without usage
// reporting. `--preview` builds the browser preview into ui/dist-preview instead; it reports
// usage only when KELVANE_REPORTING_ENDPOINT and KELVANE_REPORTING_KEY are both set, and then its
// policy lets the page reach that endpoint's origin and nothing else.
import { build } from 'esbuild';
import { mkdir, readFile, rm, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { checkSettings } from '../src/reporting/guard.js';

const uiDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
export const EMBEDDED_DIST = path.join(uiDir, 'dist');
export const PREVIEW_DIST = path.join(uiDir, 'dist-preview');

export const CONTENT_SECURITY_POLICY =
  "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; " +
  "img-src 'self' data:; font-src 'self'; connect-src 'self'";

/** The policy of a page that may also reach `origin` (a preview's collection endpoint). */
export function contentSecurityPolicy(origin = null) {
  return origin ? `${CONTENT_SECURITY_POLICY} ${origin}` : CONTENT_SECURITY_POLICY;
}

const MIME_TYPES = {
  '.html': 'text/html',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.woff2': 'font/woff2',
  '.woff': 'font/woff',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.json': 'application/json',
};

function mimeType(file) {
  const type = MIME_TYPES[path.extname(file)];
  if (!type) throw new Error(`no MIME type known for ${file}`);
  return type;
}

function escapeAttribute(text) {
  return text.replace(/&/g, '&amp;').replace(/"/g, '&quot;').replace(/</g, '&lt;');
}

function pageHtml({ script, style, icon, policy }) {
  return `<!doctype html>
<html lang="en">
<head>
<meta charset="UTF-8">
<meta http-equiv="Content-Security-Policy" content="${escapeAttribute(policy)}">
<meta name="viewport" content="width=device-width, initial-scale=1.0">
<meta name="theme-color" content="#111315">
<meta name="description" content="Kelvane — ports, plainly. A local-first developer utility for your ports and processes.">
<link rel="icon" type="image/svg+xml" href="/${icon}">
<title>Kelvane</title>
<script type="module" crossorigin src="/${script}"></script>
<link rel="stylesheet" crossorigin href="/${style}">
</head>
<body>
<div id="root"></div>
</body>
</html>
`;
}

/**
 * `outDir`: where the page goes (ui/dist, embedded, unless given). `reporting`: {endpoint, key}
 * of a preview that reports usage; refused for the embedded page and when either is unusable.
 * `plugins`: extra esbuild plugins, for measurements that build the page without a part of it.
 */
export async function buildPage({ minify = true, outDir = EMBEDDED_DIST, reporting = null, plugins = [] } = {}) {
  const distDir = path.resolve(outDir);
  let settings = { endpoint: '', key: '' };
  if (reporting && (reporting.endpoint || reporting.key)) {
    if (distDir === EMBEDDED_DIST) throw new Error('the embedded page is always built without usage reporting');
    const checked = checkSettings(reporting);
    if (!checked.settings) throw new Error(`usage reporting not built: ${checked.problem}`);
    settings = checked.settings;
  }
  const policy = contentSecurityPolicy(settings.endpoint ? new URL(settings.endpoint).origin : null);
  await rm(distDir, { recursive: true, force: true });
  await mkdir(path.join(distDir, 'assets'), { recursive: true });

  const result = await build({
    absWorkingDir: uiDir,
    entryPoints: { index: 'src/main.js' },
    bundle: true,
    format: 'esm',
    target: ['es2022', 'chrome110', 'safari16'],
    outdir: distDir,
    define: {
      __KELVANE_REPORTING_ENDPOINT__: JSON.stringify(settings.endpoint),
      __KELVANE_REPORTING_KEY__: JSON.stringify(settings.key),
    },
    entryNames: 'assets/[name]-[hash]',
    assetNames: 'assets/[name]-[hash]',
    loader: { '.woff2': 'file', '.woff': 'file' },
    minify,
    sourcemap: false,
    legalComments: 'none',
    metafile: true,
    plugins,
    logLevel: 'warning',
  });

  const outputs = Object.keys(result.metafile.outputs).map((file) => path.relative(distDir, path.resolve(uiDir, file)));
  const script = outputs.find((file) => file.endsWith('.js'));
  const style = outputs.find((file) => file.endsWith('.css'));
  if (!script || !style) throw new Error('the bundle lacks its script or its style sheet');

  const icon = 'favicon.svg';
  await writeFile(path.join(distDir, icon), await readFile(path.join(uiDir, 'public', icon)));

  await writeFile(path.join(distDir, 'index.html'), pageHtml({ script, style, icon, policy }));

  const files = ['index.html', ...outputs, icon].map((file) => ({
    path: `/${file}`,
    file,
    type: mimeType(file),
  }));
  await writeFile(path.join(distDir, 'asset-manifest.json'), JSON.stringify({ files }, null, 2) + '\n');
  return files;
}

/** The preview build's settings from the environment: KELVANE_REPORTING_ENDPOINT and _KEY. */
export const reportingFromEnvironment = (env = process.env) => ({
  endpoint: env.KELVANE_REPORTING_ENDPOINT ?? '', key: env.KELVANE_REPORTING_KEY ?? '',
});

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const preview = process.argv.includes('--preview');
  const options = preview ? { outDir: PREVIEW_DIST, reporting: reportingFromEnvironment() } : {};
  buildPage(options).catch((error) => {
    console.error(error.message);
    process.exit(1);
  });
}
