// A TCP listener on 127.0.0.1 in a child process the test starts, stopped only by its pid.
import { spawn } from 'node:child_process';
import { once } from 'node:events';

export async function startListener({ cwd } = {}) {
  const child = spawn('python3', ['-c', [
    'import socket, sys, time',
    's = socket.socket(socket.AF_INET, socket.SOCK_STREAM)',
    's.bind(("127.0.0.1", 0))',
    's.listen(8)',
    'print(s.getsockname()[1], flush=True)',
    'sys.stdin.read()',
  ].join('\n')], { cwd, stdio: ['pipe', 'pipe', 'inherit'] });
  const [chunk] = await once(child.stdout, 'data');
  const port = Number(String(chunk).trim());
  return {
    port,
    pid: child.pid,
    child,
    async stop() {
      if (child.exitCode !== null || child.signalCode !== null) return;
      child.kill('SIGTERM');
      await once(child, 'exit');
    },
  };
}
