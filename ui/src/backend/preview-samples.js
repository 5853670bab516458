// The sample workspace of the browser preview, built afresh at every load from the load time (whole
// seconds): twelve port entries, the three projects they belong to, two recorded launch commands
// with three runs, and one monitoring session with seven ownership events on port 5173, whose
// restarts make a recurrence during the first minutes after load. Paths and system services are
// those of a Linux desktop, as the desktop app shows them there.

const MIB = 1024 * 1024;
export const SAMPLE_HOME = '/home/developer';
const ACCOUNT = 'example-dev';
const NOT_REPRODUCIBLE = 'The original environment and process supervisor cannot be safely reproduced.';
const AVAILABLE = { cwd: 'available', executable: 'available', command: 'available' };

function sampleProject(slug, { projectType, frameworks, manifests }) {
  return {
    name: slug,
    rootPath: `${SAMPLE_HOME}/Code/${slug}`,
    displayPath: `~/Code/${slug}`,
    projectType,
    frameworks,
    repository: {
      provider: 'GitHub',
      owner: ACCOUNT,
      repository: slug,
      remoteUrl: `github.com/${ACCOUNT}/${slug}`,
      webUrl: `https://github.com/${ACCOUNT}/${slug}`,
    },
    gitBranch: 'main',
    gitDirty: false,
    confidence: 'HIGH',
    evidence: 'Process working directory',
    manifests,
  };
}

export const SAMPLE_PROJECTS = {
  A: sampleProject('atlas-web', { projectType: 'Node.js', frameworks: ['Vite', 'React'], manifests: ['package.json'] }),
  B: sampleProject('harbor-site', { projectType: 'Node.js', frameworks: ['Next.js', 'React'], manifests: ['package.json'] }),
  C: sampleProject('ledger-service', { projectType: 'Rust', frameworks: [], manifests: ['Cargo.toml'] }),
};

function sampleEntry(nowSeconds, { port, process, pid, age, command, project = null, serviceName, ...fields }) {
  const protocol = fields.protocol ?? 'TCP';
  const address = fields.address ?? '127.0.0.1';
  return {
    metadataAccess: { ...AVAILABLE },
    launch: null,
    project,
    serviceName: serviceName ?? process,
    id: `${protocol}:${address}:${port}:${pid}`,
    port,
    protocol,
    address,
    pid,
    process,
    command,
    executable: `/usr/bin/${process}`,
    cwd: project ? project.rootPath : `${SAMPLE_HOME}/Projects/workspace`,
    parentPid: 48100,
    user: 'developer',
    startedAt: nowSeconds - age,
    memory: 48 * MIB,
    cpu: 0.2,
    system: false,
    protected: false,
    restartable: false,
    restartReason: NOT_REPRODUCIBLE,
    permissionLimited: false,
    ...fields,
  };
}

const SYSTEM = { system: true, protected: true, address: '0.0.0.0' };

export function sampleEntries(nowSeconds) {
  const { A, B, C } = SAMPLE_PROJECTS;
  const rows = [
    { port: 3000, process: 'node', pid: 52932, age: 134, command: ['node', 'node_modules/next/dist/bin/next', 'dev'], memory: 184 * MIB, project: B, serviceName: 'Next.js' },
    { port: 3001, process: 'node', pid: 52934, age: 526, command: ['node', 'server.js'], project: B, serviceName: 'Node.js' },
    { port: 5173, process: 'vite', pid: 48291, age: 864, command: ['node', 'node_modules/vite/bin/vite.js'], executable: '/usr/bin/node', memory: 92 * MIB, cpu: 0.6, project: A, serviceName: 'Vite' },
    { port: 5432, process: 'postgres', pid: 911, age: 266400, command: ['postgres', '-D', '/var/lib/postgresql/15/main'], executable: '/usr/lib/postgresql/15/bin/postgres', user: 'postgres', serviceName: 'PostgreSQL' },
    { port: 6379, process: 'redis-server', pid: 1234, age: 266400, command: ['redis-server', '127.0.0.1:6379'], user: 'redis', serviceName: 'Redis' },
    { port: 8000, process: 'python3', pid: 50128, age: 2520, command: ['python3', '-m', 'http.server', '8000'], project: C, serviceName: 'Python' },
    { port: 8080, process: 'atlas-api', pid: 51042, age: 1080, command: ['./target/debug/atlas-api'], executable: `${A.rootPath}/target/debug/atlas-api`, address: '0.0.0.0', project: A, serviceName: 'Rust API' },
    { port: 9090, process: 'docker-proxy', pid: 1842, age: 15840, command: ['/usr/bin/docker-proxy', '-proto', 'tcp', '-host-ip', '0.0.0.0', '-host-port', '9090'], address: '0.0.0.0', user: 'root', serviceName: 'Docker' },
    { port: 27017, process: 'mongod', pid: 1320, age: 179280, command: ['mongod', '--config', '/etc/mongod.conf'], user: 'mongodb', serviceName: 'MongoDB' },
    { port: 5353, process: 'avahi-daemon', pid: 301, age: 441600, command: ['avahi-daemon: running [developer.local]'], ...SYSTEM, protocol: 'UDP', user: 'avahi', cwd: null, executable: '/usr/sbin/avahi-daemon' },
    { port: 631, process: 'cupsd', pid: 420, age: 441600, command: ['/usr/sbin/cupsd', '-l'], ...SYSTEM, address: '127.0.0.1', user: 'root', cwd: null, executable: '/usr/sbin/cupsd' },
    { port: 631, process: 'cupsd', pid: 420, age: 441600, command: ['/usr/sbin/cupsd', '-l'], ...SYSTEM, address: '::1', user: 'root', cwd: null, executable: '/usr/sbin/cupsd' },
  ];
  return rows.map((row) => sampleEntry(nowSeconds, row));
}

const SAMPLE_CONTEXT_IDS = { dev: 'preview-context-atlas', pnpm: 'preview-context-harbor' };

function sampleContext(id, project, { command, executable, args, environment, pid, age }, nowSeconds) {
  return {
    schemaVersion: 2,
    runId: null,
    environmentStrategy: null,
    recoveryConfidence: 'observed',
    id,
    source: 'shell_observed',
    confidence: 'HIGH',
    kind: 'direct_process',
    command,
    executable,
    args,
    workingDirectory: project.rootPath,
    environment,
    shell: 'bash',
    projectId: project.rootPath,
    launchRoot: { pid, startedAt: nowSeconds - age },
    capturedAt: nowSeconds - age,
    recoverable: true,
    reason: '',
    relaunchedAt: null,
    fingerprint: `${id}-fingerprint`,
  };
}

const PORT_5173 = { port: 5173, protocol: 'TCP', address: '127.0.0.1' };

function sampleRun(id, context, project, { state, from, to = null, reason = null, pid }, nowSeconds) {
  return {
    id,
    launchContextId: context.id,
    fingerprint: context.fingerprint,
    startedAt: nowSeconds - from,
    endedAt: to === null ? null : nowSeconds - to,
    exitCode: null,
    terminationReason: reason,
    state,
    projectId: project.rootPath,
    projectName: project.name,
    processName: 'Vite',
    observedPorts: [{ ...PORT_5173 }],
    processIdentity: { pid, startedAt: nowSeconds - from },
  };
}

export function sampleRecovery(nowSeconds) {
  const { A, B } = SAMPLE_PROJECTS;
  const dev = sampleContext(SAMPLE_CONTEXT_IDS.dev, A, {
    command: 'npm run dev', executable: '/usr/bin/npm', args: ['run', 'dev'],
    environment: [{ name: 'NODE_ENV', value: 'development' }], pid: 48270, age: 7200,
  }, nowSeconds);
  const pnpm = sampleContext(SAMPLE_CONTEXT_IDS.pnpm, B, {
    command: 'pnpm dev', executable: '/usr/bin/pnpm', args: ['dev'], environment: [], pid: 47002, age: 94000,
  }, nowSeconds);
  const runs = [
    sampleRun('preview-run-live', dev, A, { state: 'RUNNING', from: 5200, pid: 48291 }, nowSeconds),
    sampleRun('preview-run-atlas-earlier', dev, A, { state: 'STOPPED', from: 90000, to: 85080, reason: 'Stopped by user', pid: 45191 }, nowSeconds),
    sampleRun('preview-run-harbor', pnpm, B, { state: 'STOPPED', from: 96000, to: 93780, reason: 'Process exited', pid: 44012 }, nowSeconds),
  ];
  return { contexts: [dev, pnpm], runs };
}

export const SAMPLE_SESSION_ID = 'preview-session';

/** The sample timeline: its session, the npm ancestor and the seven events on port 5173. */
export function sampleTimeline(nowSeconds, entries = sampleEntries(nowSeconds)) {
  const vite = entries.find((entry) => entry.port === 5173);
  const ancestor = {
    identity: { pid: 47001, startedAt: nowSeconds - 3600 },
    name: 'npm',
    command: ['npm', 'run', 'dev'],
    cwd: vite.cwd,
    parentPid: 46000,
  };
  const owner = (pid) => ({
    process: {
      ...vite,
      id: `TCP:127.0.0.1:5173:${pid}`,
      pid,
      parentPid: 47001,
      startedAt: pid === vite.pid ? vite.startedAt : nowSeconds - (700 - (pid % 100)),
    },
    ancestors: [ancestor],
  });
  const rows = [
    ['preview-claim-0', 'PORT_CLAIMED', 180, 48300, null],
    ['preview-release-1', 'PORT_RELEASED', 143, null, 48300],
    ['preview-claim-1', 'PROCESS_RESTARTED', 140, 48301, 48300],
    ['preview-release-2', 'PORT_RELEASED', 103, null, 48301],
    ['preview-claim-2', 'PROCESS_RESTARTED', 100, 48302, 48301],
    ['preview-release-3', 'PORT_RELEASED', 63, null, 48302],
    ['preview-claim-3', 'PROCESS_RESTARTED', 60, 48291, 48302],
  ];
  const events = rows.map(([id, eventType, age, pid, previous], index) => ({
    id,
    sequence: index + 1,
    timestamp: nowSeconds - age,
    sessionId: SAMPLE_SESSION_ID,
    ...PORT_5173,
    eventType,
    process: pid === null ? null : owner(pid),
    previousProcess: previous === null ? null : owner(previous),
    uncertain: false,
    endpointAvailable: eventType === 'PORT_RELEASED',
    correlationId: eventType === 'PROCESS_RESTARTED' ? rows[index - 1][0] : null,
  }));
  const session = {
    id: SAMPLE_SESSION_ID, startedAt: nowSeconds - 240, lastObserved: nowSeconds, endedAt: null, reason: 'Monitoring resumed',
  };
  return { session, ancestor, events };
}
