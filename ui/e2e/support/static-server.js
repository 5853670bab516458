// Serves a built page directory on a loopback port, by its asset manifest only: ui/dist for page
// tests without a backend, or the browser preview's own directory (make preview, its tests).
import http from 'node:http';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const DIST = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..', 'dist');

export async function startStaticServer({ dist = DIST, port = 0 } = {}) {
  const manifest = JSON.parse(await readFile(path.join(dist, 'asset-manifest.json'), 'utf8'));
  const byPath = new Map(manifest.files.map((entry) => [entry.path, entry]));
  const server = http.createServer(async (request, response) => {
    const url = new URL(request.url, 'http://127.0.0.1');
    const entry = byPath.get(url.pathname === '/' ? '/index.html' : url.pathname);
    if (!entry) {
      response.writeHead(404).end();
      return;
    }
    response.writeHead(200, { 'Content-Type': entry.type, 'Cache-Control': 'no-store' });
    response.end(await readFile(path.join(dist, entry.file)));
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, '127.0.0.1', resolve);
  });
  const { port: bound } = server.address();
  return { url: `http://127.0.0.1:${bound}/`, close: () => new Promise((resolve) => server.close(resolve)) };
}
