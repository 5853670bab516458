// Many loopback sockets at once, for the page at scale: `processes` children of the test listener
// (build/tests/kv-listener), each holding `perProcess` sockets on 127.0.0.1 and ::1, TCP and UDP,
// each named kvfleet-NNN. Bounded by its arguments; stopped only through the children it started
// (closing a child's standard input ends it; each also dies with this process).
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { once } from 'node:events';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..', '..');
const buildDir = process.env.KELVANE_BUILD_DIR ?? path.join(root, 'build');
export const LISTENER = process.env.KELVANE_TEST_LISTENER ?? path.join(buildDir, 'tests', 'kv-listener');
export const MAX_SOCKETS = 2000;

const SOCKETS = ['tcp/127.0.0.1/0', 'tcp/::1/0', 'udp/127.0.0.1/0', 'tcp/127.0.0.1/0', 'udp/::1/0'];

export function fleetAvailable() {
  return existsSync(LISTENER);
}

export const fleetName = (index) => `kvfleet-${String(index).padStart(3, '0')}`;

function readReady(child, timeoutMs) {
  return new Promise((resolve, reject) => {
    let text = '';
    const timer = setTimeout(() => reject(new Error('a fleet listener did not get ready in time')), timeoutMs);
    child.stdout.on('data', (chunk) => {
      text += chunk;
      if (/^error /m.test(text)) {
        clearTimeout(timer);
        reject(new Error(`a fleet listener failed: ${text.trim()}`));
      } else if (/^ready$/m.test(text)) {
        clearTimeout(timer);
        resolve(text);
      }
    });
    child.once('exit', () => {
      clearTimeout(timer);
      reject(new Error('a fleet listener ended before it was ready'));
    });
  });
}

/** Starts the fleet; resolves once every socket is open. */
export async function startFleet({ processes = 100, perProcess = 5 } = {}) {
  if (processes * perProcess > MAX_SOCKETS) throw new Error(`A fleet is at most ${MAX_SOCKETS} sockets.`);
  const children = [];
  const sockets = [];
  const stop = async () => {
    await Promise.all(children.map(async (child) => {
      if (child.exitCode !== null || child.signalCode !== null) return;
      const exited = once(child, 'exit');
      child.stdin.end();
      const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
      await exited;
      clearTimeout(timer);
    }));
  };
  try {
    for (let index = 0; index < processes; index += 1) {
      const specs = Array.from({ length: perProcess }, (_, i) => SOCKETS[i % SOCKETS.length]);
      const child = spawn(LISTENER, ['--name', fleetName(index), ...specs], { stdio: ['pipe', 'pipe', 'inherit'] });
      children.push(child);
      const text = await readReady(child, 10000);
      for (const line of text.split('\n')) {
        const [protocol, address, port] = line.split(' ');
        if (port) sockets.push({ protocol: protocol.toUpperCase(), address, port: Number(port), pid: child.pid, name: fleetName(index) });
      }
    }
  } catch (error) {
    await stop();
    throw error;
  }
  return { sockets, pids: children.map((child) => child.pid), stop };
}
