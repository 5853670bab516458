// A service that keeps coming back: a shell loop the test starts, which runs
// `python3 -m http.server` on one loopback port again each time it ends. The test stops the
// listening child by its pid and identity (pid plus start time, so a reused pid is never hit), and
// at the end the shell and whatever child it has, and nothing else.
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { mkdtemp, readFile, readdir, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { startOnFreePort } from './serve-fixture.js';

const PYTHON = '/usr/bin/python3';

/** {ppid, state, start} from /proc/<pid>/stat, or null when the process is gone. */
async function stat(pid) {
  const text = await readFile(`/proc/${pid}/stat`, 'utf8').catch(() => null);
  if (text === null) return null;
  // The command name is in parentheses and may hold blanks; the fields after it are fixed.
  const fields = text.slice(text.lastIndexOf(')') + 2).split(' ');
  return { state: fields[0], ppid: Number(fields[1]), start: fields[19] };
}

/** Running, not merely waiting to be reaped. */
export async function running(pid) {
  const found = await stat(pid);
  return found !== null && found.state !== 'Z' && found.state !== 'X';
}

async function childrenOf(parent) {
  const found = [];
  for (const name of await readdir('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    const info = await stat(Number(name));
    if (info && info.ppid === parent && info.state !== 'Z') found.push({ pid: Number(name), start: info.start });
  }
  return found;
}

/** The loop on a free port, once its first server listens there. */
export async function startRestartLoop() {
  const cwd = await mkdtemp(path.join(tmpdir(), 'kelvane-e2e-loop-'));
  const loopOn = (port) => `while :; do ${PYTHON} -m http.server --bind 127.0.0.1 ${port}; done`;
  const { port, child: shell } = await startOnFreePort((free) => spawn('/bin/sh', ['-c', loopOn(free)], {
    cwd, env: { ...process.env, PYTHONUNBUFFERED: '1' }, stdio: ['ignore', 'pipe', 'pipe'],
  }), /Serving HTTP on/);
  const script = loopOn(port);
  const exited = once(shell, 'exit');
  // The last child seen, so that it can still be stopped after the shell is gone.
  let last = null;
  return {
    port,
    pid: shell.pid,
    script,
    exited,
    /** The shell's current child once it is not `previous` (waits for the loop to start one). */
    async child(previous = null, timeoutMs = 20000) {
      const until = Date.now() + timeoutMs;
      for (;;) {
        const [current] = await childrenOf(shell.pid);
        if (current && current.pid !== previous) {
          last = current;
          return current.pid;
        }
        if (Date.now() > until) throw new Error(`the loop started no new child (last ${previous})`);
        await new Promise((resolve) => setTimeout(resolve, 50));
      }
    },
    /** Stops that child (only when it is still the process the loop started). */
    async killChild(pid) {
      const info = await stat(pid);
      if (!info || info.ppid !== shell.pid) throw new Error(`${pid} is not the loop's child`);
      process.kill(pid, 'SIGTERM');
    },
    /** The shell (held still first, so it starts no child meanwhile), then its children. */
    async stop() {
      if (shell.exitCode === null && shell.signalCode === null) {
        try { process.kill(shell.pid, 'SIGSTOP'); } catch {}
        const children = await childrenOf(shell.pid);
        try { process.kill(shell.pid, 'SIGKILL'); } catch {}
        for (const { pid } of children) try { process.kill(pid, 'SIGKILL'); } catch {}
        await exited;
      }
      shell.stdout.destroy();
      shell.stderr.destroy();
      if (last && (await stat(last.pid))?.start === last.start && await running(last.pid)) {
        try { process.kill(last.pid, 'SIGKILL'); } catch {}
      }
      await rm(cwd, { recursive: true, force: true });
    },
  };
}
