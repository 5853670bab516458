// Bundles the page into ui/dist: the page, its icon, one script, one style sheet and the fonts,
// script, style sheet and fonts under content-hashed names, plus asset-manifest.json for the
// embed generator.
import { build } from 'esbuild';
import { mkdir, readFile, rm, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const uiDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const distDir = path.join(uiDir, 'dist');

export const CONTENT_SECURITY_POLICY =
  "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; " +
  "img-src 'self' data:; font-src 'self'; connect-src 'self'";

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

function pageHtml({ script, style, icon }) {
  return `<!doctype html>
<html lang="en">
<head>
<meta charset="UTF-8">
<meta http-equiv="Content-Security-Policy" content="${escapeAttribute(CONTENT_SECURITY_POLICY)}">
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

export async function buildPage({ minify = true } = {}) {
  await rm(distDir, { recursive: true, force: true });
  await mkdir(path.join(distDir, 'assets'), { recursive: true });

  const result = await build({
    absWorkingDir: uiDir,
    entryPoints: { index: 'src/main.js' },
    bundle: true,
    format: 'esm',
    target: ['es2022', 'chrome110', 'safari16'],
    outdir: 'dist',
    entryNames: 'assets/[name]-[hash]',
    assetNames: 'assets/[name]-[hash]',
    loader: { '.woff2': 'file', '.woff': 'file' },
    minify,
    sourcemap: false,
    legalComments: 'none',
    metafile: true,
    logLevel: 'warning',
  });

  const outputs = Object.keys(result.metafile.outputs).map((file) => path.relative('dist', file));
  const script = outputs.find((file) => file.endsWith('.js'));
  const style = outputs.find((file) => file.endsWith('.css'));
  if (!script || !style) throw new Error('the bundle lacks its script or its style sheet');

  const icon = 'favicon.svg';
  await writeFile(path.join(distDir, icon), await readFile(path.join(uiDir, 'public', icon)));

  await writeFile(path.join(distDir, 'index.html'), pageHtml({ script, style, icon }));

  const files = ['index.html', ...outputs, icon].map((file) => ({
    path: `/${file}`,
    file,
    type: mimeType(file),
  }));
  await writeFile(path.join(distDir, 'asset-manifest.json'), JSON.stringify({ files }, null, 2) + '\n');
  return files;
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  buildPage().catch((error) => {
    console.error(error.message);
    process.exit(1);
  });
}
