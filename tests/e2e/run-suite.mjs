// Runs node's test runner, with its reporter named "spec", on the given files and passes its report
// through. A page suite skips only where its environment is missing (the bridge not built, not
// root). Node's runner ends 0 then; this ends 77, which ctest shows as skipped, when a test was
// skipped and none failed.
import { spawn } from 'node:child_process';

export const SKIPPED = 77;

const child = spawn(process.execPath, ['--test', '--test-reporter=spec', ...process.argv.slice(2)], {
  stdio: ['inherit', 'pipe', 'inherit'],
});
for (const signal of ['SIGINT', 'SIGTERM']) process.on(signal, () => child.kill(signal));
let summary = '';
child.stdout.on('data', (chunk) => {
  process.stdout.write(chunk);
  summary = (summary + chunk).slice(-8192);
});
child.on('close', (code, signal) => {
  const count = (name) => Number(new RegExp(`^ℹ ${name} (\\d+)$`, 'm').exec(summary)?.[1] ?? 0);
  if (signal) process.exitCode = 1;
  else if (code !== 0) process.exitCode = code;
  else process.exitCode = count('skipped') > 0 && count('fail') === 0 ? SKIPPED : 0;
});
