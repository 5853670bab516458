// Conflicts and snapshots as the autopilot engine writes them, for the page tests.
import { entry } from './fixtures.js';

export function safety(fields = {}) {
  return {
    category: 'DEV_SERVER', risk: 'LOW', heading: 'Looks like a development server',
    reasons: ['The owner looks like a development server.'], project: 'web', projectPath: '/home/dev/web',
    differentProject: false, previouslyObserved: true, possiblyStale: false, ...fields,
  };
}

export function conflict(fields = {}) {
  const port = fields.port ?? 5173;
  return {
    id: `c-${port}-${fields.status ?? 'detected'}`, port, command: ['npm', 'run', 'dev'], cwd: '/home/dev/web', project: 'web',
    owner: entry({ port, pid: 4242, process: 'node', command: ['node', 'vite'], cwd: '/home/dev/web' }),
    safety: safety(fields.safety), status: 'detected', message: `Port ${port} is in use.`, evidence: 'Error: listen EADDRINUSE',
    steps: [], output: '', alternative: port + 1, alternateReason: `Port ${port + 1} is free.`, restartOwnerAvailable: false,
    restartOwnerReason: 'No recorded launch for the owner.', launchedPid: null, recoveryPort: null, recoveryAction: null,
    retryCommand: null, listener: null, createdAt: 1_700_000_000, expiresAt: 1_700_000_900,
    ...fields,
    ...(fields.safety ? { safety: safety(fields.safety) } : {}),
  };
}

export function snapshot(conflicts = [], fields = {}) {
  return { enabled: true, supported: true, connectionError: null, setupCommand: "export KELVANE_BIN='/opt/kelvane/bin/kelvane'\nsource '/opt/kelvane/share/kelvane/shell/kelvane.sh'\nkv_autopilot_on", conflicts, ...fields };
}
