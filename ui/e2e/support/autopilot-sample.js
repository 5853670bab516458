// Sample autopilot snapshots for the sample bridge (recovery-bridge.js): one conflict per risk
// level as the engine records them, for screenshots and the page's measurements.
import { sampleEntry } from './recovery-bridge.js';

const now = () => Math.floor(Date.now() / 1000);

const project = (name, root) => ({
  name, rootPath: root, displayPath: root.replace('/home/dev', '~'), projectType: 'node', frameworks: ['vite'], repository: null,
  gitBranch: 'main', gitDirty: false, confidence: 'HIGH', evidence: 'package.json', manifests: [],
});

/** One recorded conflict; `risk` picks the owner and the classification. */
export function sampleConflict(port, risk = 'LOW', fields = {}) {
  const at = now();
  const owners = {
    LOW: { process: 'node', command: ['node', '/home/dev/storefront/node_modules/.bin/vite'], cwd: '/home/dev/storefront', project: project('storefront', '/home/dev/storefront'), serviceName: 'Vite dev server' },
    MEDIUM: { process: 'node', command: ['node', '/home/dev/admin/node_modules/.bin/vite', '--port', String(port)], cwd: '/home/dev/admin', project: project('admin', '/home/dev/admin'), serviceName: 'Vite dev server' },
    HIGH: { process: 'postgres', command: ['postgres', '-D', '/home/dev/.local/pg'], cwd: '/home/dev/.local/pg', project: null },
    BLOCKED: { process: 'sshd', command: ['sshd', '-D'], cwd: '/', project: null, user: 'root' },
  };
  const safeties = {
    LOW: { category: 'DEV_SERVER', heading: 'Looks like a development server', reasons: ['The owner is a development server that Kelvane saw before this conflict.'], project: 'storefront', projectPath: '/home/dev/storefront', differentProject: false, previouslyObserved: true },
    MEDIUM: { category: 'DEV_SERVER', heading: 'Looks like a development server', reasons: ['The owner is a development server of another project.', 'Stopping it interrupts work in admin.'], project: 'admin', projectPath: '/home/dev/admin', differentProject: true, previouslyObserved: true },
    HIGH: { category: 'INFRASTRUCTURE', heading: 'Looks like infrastructure', reasons: ['postgres usually serves other applications; stopping it can interrupt them.', 'The owner was first seen at this conflict.'], project: null, projectPath: '/home/dev/.local/pg', differentProject: true, previouslyObserved: false },
    BLOCKED: { category: 'SYSTEM_PROCESS', heading: 'Protected process', reasons: ['The owner is a system or protected process. Kelvane will not stop it.'], project: null, projectPath: null, differentProject: false, previouslyObserved: true },
  };
  const owner = sampleEntry({ port, pid: 4000 + port % 1000, startedAt: at - 5400, ...owners[risk] });
  return {
    id: `conflict-${port}`, port, command: ['npm', 'run', 'dev'], cwd: '/home/dev/storefront', project: 'storefront', owner,
    safety: { risk, possiblyStale: false, ...safeties[risk] }, status: 'detected',
    message: 'A development command failed because its port was already in use.',
    evidence: `> storefront@0.3.0 dev\n> vite --port ${port}\n\nError: listen EADDRINUSE: address already in use 127.0.0.1:${port}`,
    steps: [], output: '', alternative: port + 1, alternateReason: `Port ${port + 1} is free on 127.0.0.1 and ::1.`,
    restartOwnerAvailable: risk === 'LOW', restartOwnerReason: risk === 'LOW' ? 'Restarts storefront from its recorded launch command.' : 'The owner’s launch was not recorded.',
    launchedPid: null, recoveryPort: null, recoveryAction: null, retryCommand: null, listener: null, createdAt: at - 40, expiresAt: at + 860,
    ...fields,
  };
}

export function sampleAutopilot(conflicts, fields = {}) {
  return {
    enabled: true, supported: true, connectionError: null,
    setupCommand: "export KELVANE_BIN='/home/dev/.local/bin/kelvane'\nsource '/home/dev/.local/share/kelvane/shell/kelvane.sh'\nkv_autopilot_on",
    conflicts, ...fields,
  };
}
