// Serves ui/dist on a loopback port, by the asset manifest only, for page tests without a backend.
import http from 'node:http';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const DIST = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..', 'dist');

export async function startStaticServer() {
  const manifest = JSON.parse(await readFile(path.join(DIST, 'asset-manifest.json'), 'utf8'));
  const byPath = new Map(manifest.files.map((entry) => [entry.path, entry]));
  const server = http.createServer(async (request, response) => {
    const url = new URL(request.url, 'http://127.0.0.1');
    const entry = byPath.get(url.pathname === '/' ? '/index.html' : url.pathname);
    if (!entry) {
      response.writeHead(404).end();
      return;
    }
    response.writeHead(200, { 'Content-Type': entry.type, 'Cache-Control': 'no-store' });
    response.end(await readFile(path.join(DIST, entry.file)));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return { url: `http://127.0.0.1:${port}/`, close: () => new Promise((resolve) => server.close(resolve)) };
}
