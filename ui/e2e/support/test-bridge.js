// The loopback test bridge, build/bin/kelvane-test-bridge: the application's real set-up step and
// dispatcher behind HTTP on 127.0.0.1, with the window's bridge script over an HTTP transport.
// Each run gets its own data directory; the bridge ends when its standard input closes.
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..', '..');
const buildDir = process.env.KELVANE_BUILD_DIR ?? path.join(root, 'build');
export const SCREENSHOTS = path.join(buildDir, 'screenshots');
export const TEST_BRIDGE = process.env.KELVANE_TEST_BRIDGE ?? path.join(buildDir, 'bin', 'kelvane-test-bridge');

export function testBridgeAvailable() {
  return existsSync(TEST_BRIDGE);
}

function firstLine(stream, timeoutMs) {
  return new Promise((resolve, reject) => {
    let text = '';
    const timer = setTimeout(() => reject(new Error('the test bridge printed no address in time')), timeoutMs);
    stream.on('data', function onData(chunk) {
      text += chunk;
      const end = text.indexOf('\n');
      if (end < 0) return;
      clearTimeout(timer);
      stream.off('data', onData);
      resolve(text.slice(0, end));
    });
    stream.on('end', () => reject(new Error('the test bridge ended before printing its address')));
  });
}

// `env` is laid over this process's environment for the bridge (and what it starts).
export async function startTestBridge({ env = {} } = {}) {
  const dataHome = await mkdtemp(path.join(tmpdir(), 'kelvane-e2e-data-'));
  const child = spawn(TEST_BRIDGE, [], {
    env: { ...process.env, ...env, XDG_DATA_HOME: dataHome },
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  let address;
  try {
    address = JSON.parse(await firstLine(child.stdout, 20000));
  } catch (error) {
    child.kill('SIGKILL');
    await exited;
    await rm(dataHome, { recursive: true, force: true });
    throw error;
  }
  const headers = { 'X-Kelvane-Token': address.token };
  return {
    url: address.url,
    token: address.token,
    dataHome,
    async prepare(context) {
      await context.setExtraHTTPHeaders(headers);
    },
    /** One command posted the way the page's shim posts it; answers the reply envelope. */
    async invoke(cmd, args = {}) {
      const response = await fetch(new URL('/ipc', address.url), {
        method: 'POST', headers: { ...headers, 'Content-Type': 'application/json' }, body: JSON.stringify({ cmd, args }),
      });
      return response.json();
    },
    async clipboard() {
      const response = await fetch(new URL('/__kelvane__/clipboard', address.url), { headers });
      return (await response.json()).text;
    },
    async close() {
      child.stdin.end();
      const timer = setTimeout(() => child.kill('SIGKILL'), 10000);
      await exited;
      clearTimeout(timer);
      await rm(dataHome, { recursive: true, force: true });
    },
  };
}
