// Development servers that launch recognition knows, started by a test in a project directory of
// their own and stopped only by their pids (relaunched ones too, found by their directory):
// `python3 -m http.server`, and a small server script whose behaviour comes from a file beside
// it (trap=1 ignores SIGTERM, linger=MS exits that long after it).
import { spawn } from 'node:child_process';
import { mkdtemp, readdir, readlink, rm, writeFile, chmod, mkdir } from 'node:fs/promises';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';

export const PYTHON = '/usr/bin/python3';

const SERVER = `import os, signal, socket, time
here = os.path.dirname(os.path.abspath(__file__))
conf = dict(line.strip().split('=', 1) for line in open(os.path.join(here, 'behaviour')) if '=' in line)
s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(('127.0.0.1', int(conf['tcp'])))
s.listen(16)
print('listening', flush=True)
def linger(signum, frame):
    time.sleep(int(conf['linger']) / 1000)
    os._exit(0)
if conf.get('trap'):
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
elif conf.get('linger'):
    signal.signal(signal.SIGTERM, linger)
while True:
    connection, _ = s.accept()
    connection.sendall(b'ok')
    connection.close()
`;

// A port found free can be taken by another process before a server binds it. A server is
// therefore started on such a port and, when its bind fails, started again on another one.
export function probedPort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

const IN_USE = /address already in use/i;

/** 'listening' once the child's stdout matches `ready`, 'in use' once its stderr says so. */
function bindOutcome(child, ready) {
  return new Promise((resolve, reject) => {
    let out = '';
    let err = '';
    const settle = (outcome) => {
      child.stdout.removeAllListeners('data');
      child.stderr.removeAllListeners('data');
      child.stdout.resume();
      child.stderr.resume();
      resolve(outcome);
    };
    child.stdout.on('data', (chunk) => { out += chunk; if (ready.test(out)) settle('listening'); });
    child.stderr.on('data', (chunk) => { err += chunk; if (IN_USE.test(err)) settle('in use'); });
    child.once('exit', (code, signal) => {
      if (IN_USE.test(err)) settle('in use');
      else reject(new Error(`the server ended (${code ?? signal}) before it listened: ${err}`));
    });
  });
}

/**
 * `start(port)` on free loopback ports until one binds: it spawns a child whose stdout and stderr
 * are pipes (the stderr of a server whose bind failed says "address already in use"), and the
 * server is up once its stdout matches `ready`. `pick` answers the next port to try. Answers
 * {port, child}.
 */
export async function startOnFreePort(start, ready, pick = probedPort) {
  for (let attempt = 1; ; attempt += 1) {
    const port = await pick();
    const child = await start(port);
    if (await bindOutcome(child, ready) === 'listening') return { port, child };
    try { child.kill('SIGKILL'); } catch {}
    if (attempt === 20) throw new Error('twenty free ports in a row were taken before a server bound them');
  }
}

export function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

/** A project directory for servers, and every pid to stop at the end. */
export async function serveFixture() {
  const root = await mkdtemp(path.join(tmpdir(), 'kelvane-e2e-serve-'));
  const project = path.join(root, 'web-app');
  await mkdir(project);
  await writeFile(path.join(project, 'package.json'), '{"name": "web-app", "scripts": {"dev": "python3 serve.py"}}');
  await writeFile(path.join(project, 'serve.py'), SERVER);
  const pids = new Set();
  const children = [];
  const keep = (child) => {
    children.push(child);
    pids.add(child.pid);
    return child;
  };
  return {
    root,
    project,
    pids,
    /** Also stop `pid` at the end (a relaunched server). */
    track: (pid) => pids.add(pid),
    /** `python3 -m http.server` on a free port: {port, pid}. */
    async httpServer() {
      const { port, child } = await startOnFreePort((free) => keep(spawn(PYTHON, ['-m', 'http.server', '--bind', '127.0.0.1', String(free)], {
        cwd: project, env: { ...process.env, PYTHONUNBUFFERED: '1' }, stdio: ['ignore', 'pipe', 'pipe'],
      })), /Serving HTTP on/);
      return { port, pid: child.pid };
    },
    /** The server script on a free port with `behaviour` (relaunches read the same file): {port, pid}. */
    async scriptServer(behaviour = '') {
      const { port, child } = await startOnFreePort(async (free) => {
        await writeFile(path.join(project, 'behaviour'), `tcp=${free}\n${behaviour}`);
        return keep(spawn(PYTHON, [path.join(project, 'serve.py')], { cwd: project, stdio: ['ignore', 'pipe', 'pipe'] }));
      }, /listening/);
      return { port, pid: child.pid };
    },
    async behave(port, behaviour = '') {
      await writeFile(path.join(project, 'behaviour'), `tcp=${port}\n${behaviour}`);
    },
    /** A fake x-terminal-emulator that records its directory and arguments; its directory goes first on PATH. */
    async fakeTerminal() {
      const bin = path.join(root, 'bin');
      await mkdir(bin, { recursive: true });
      const record = path.join(root, 'terminal-record');
      const script = path.join(bin, 'x-terminal-emulator');
      await writeFile(script, `#!/bin/sh\n{ pwd; for a in "$@"; do printf '%s\\n' "$a"; done; } > '${record}'\n`);
      await chmod(script, 0o755);
      return { bin, record };
    },
    async stop() {
      // Relaunched servers run in the project too: those whose pid a failed test did not learn.
      for (const name of await readdir('/proc').catch(() => [])) {
        if (!/^\d+$/.test(name)) continue;
        const cwd = await readlink(`/proc/${name}/cwd`).catch(() => '');
        if (cwd === project || cwd.startsWith(`${project}/`)) pids.add(Number(name));
      }
      for (const pid of pids) if (alive(pid)) try { process.kill(pid, 'SIGKILL'); } catch {}
      for (const child of children) {
        child.stdout?.destroy();
        child.stderr?.destroy();
        child.unref();
      }
      await rm(root, { recursive: true, force: true });
    },
  };
}
