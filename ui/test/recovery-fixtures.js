// Recorded commands and a scripted backend that answers the recovery commands, for page tests.
import { scriptedBackend } from './dom.js';

export function launchContext(fields = {}) {
  return {
    id: 'ctx-web', source: 'shell_observed', kind: 'direct_process', command: 'npm run dev', executable: '/usr/bin/npm', args: ['run', 'dev'],
    workingDirectory: '/home/dev/web', environment: [], shell: null, projectId: '/home/dev/web', launchRoot: { pid: 4242, startedAt: 1700 },
    recoverable: true, reason: '', relaunchedAt: null, fingerprint: 'fp-web', recoveryConfidence: null, environmentStrategy: null, runId: null,
    ...fields,
  };
}

export function commandRun(fields = {}) {
  return {
    id: 'run-web', launchContextId: 'ctx-web', fingerprint: 'fp-web', startedAt: Math.floor(Date.now() / 1000) - 600, endedAt: Math.floor(Date.now() / 1000) - 570,
    exitCode: null, terminationReason: null, state: 'STOPPED', projectId: '/home/dev/web', projectName: 'web', processName: 'node',
    observedPorts: [{ port: 3000, protocol: 'TCP', address: '127.0.0.1' }], processIdentity: null, ...fields,
  };
}

/** A history command; `id` names its context, fingerprint and run. */
export function historyCommand(id, { ctx = {}, run = {}, ...fields } = {}) {
  return {
    launchContext: launchContext({ id: `ctx-${id}`, fingerprint: `fp-${id}`, ...ctx }),
    latestRun: commandRun({ id: `run-${id}`, launchContextId: `ctx-${id}`, fingerprint: `fp-${id}`, ...run }),
    runCount: 1, typicalPorts: [3000], pinnedPorts: [], active: false, ...fields,
  };
}

/** The scripted window backend with a run history and answers for every recovery command. */
export function recoveryBackend({ entries = [], commands = [], runs = null } = {}) {
  const backend = scriptedBackend({ entries });
  backend.history = { commands, runs: runs ?? commands.map((command) => command.latestRun), storageError: null };
  backend.failures = {};
  backend.statuses = {};
  backend.profiles = {};
  const record = (cmd, args) => {
    backend.calls.push([cmd, args]);
    if (backend.failures[cmd]) throw new Error(backend.failures[cmd]);
  };
  Object.assign(backend, {
    async recoveryHistory(query) { record('recovery_history', { query }); return JSON.parse(JSON.stringify(backend.history)); },
    async recoveryContext(id) { record('recovery_context', { id }); return backend.history.commands.find((c) => c.launchContext.id === id)?.launchContext ?? null; },
    async recoveryRunAgain(id, confirmed) {
      record('recovery_run_again', { id, confirmed });
      return { state: 'RUNNING', message: `started ${id}`, oldPid: 0, newPid: 59001, ports: [3000], output: '' };
    },
    async recoveryPinCommand(port, id, pinned) { record('recovery_pin_command', { port, id, pinned }); return null; },
    async recoveryRemoveRun(id) { record('recovery_remove_run', { id }); return null; },
    async recoveryProfile(project) { record('recovery_profile', { project }); return backend.profiles[project] ?? null; },
    async recoverySaveProfile(profile) { record('recovery_save_profile', { profile }); return null; },
    async recoveryTestProfile(project, port) {
      record('recovery_test_profile', { project, port });
      return ['test-1', { state: 'RUNNING', message: 'Recovery command test started.', oldPid: 0, newPid: 700, ports: [port], output: '' }];
    },
    async recoveryStatus(id) { record('recovery_status', { id }); return backend.statuses[id] ?? null; },
    async recoveryInspect(id) { record('recovery_inspect', { id }); return [{ identity: { pid: 4242, startedAt: 1 }, name: 'npm', parentPid: 1, command: [] }]; },
    async recoveryRestart(id, identity, port, force) {
      record('recovery_restart', { id, identity, port, force });
      return { state: 'RUNNING', message: 'Restarted successfully.', oldPid: identity.pid, newPid: 5000, ports: [port], output: '' };
    },
  });
  return backend;
}
