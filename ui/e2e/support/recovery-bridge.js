// A stand-in for the window's bridge that answers scans and the recovery commands from data the
// test sets (through window.__fakeRecovery in the page), installed before the page loads. For
// the page's recovery screens where no recovery backend runs, and for their measurements.
export function recoveryBridgeScript({ entries = [], commands = [], favorites = null, timeline = null, autopilot = null } = {}) {
  return `(() => {
    const state = window.__fakeRecovery = {
      entries: ${JSON.stringify(entries)},
      commands: ${JSON.stringify(commands)},
      timeline: ${JSON.stringify(timeline)},
      autopilot: ${JSON.stringify(autopilot)},
      statuses: {},
      restarts: {},
      // Every call as [command, arguments, performance.now() when sent].
      calls: [],
    };
    ${favorites ? `localStorage.setItem('kv-favorites', ${JSON.stringify(JSON.stringify(favorites))});` : ''}
    localStorage.setItem('kv-timeline-migrated', '1');
    const copy = (value) => JSON.parse(JSON.stringify(value));
    const answers = {
      scan_ports: () => copy(state.entries),
      timeline_monitoring: () => null,
      // The page's timeline answers the sample page as it is, for every query, when the test gives one.
      ...(state.timeline ? { timeline_query: () => copy(state.timeline), timeline_inspect_tree: () => copy(state.timeline.tree ?? []) } : {}),
      // The autopilot answers the sample snapshot the test gives; actions change nothing.
      ...(state.autopilot ? {
        autopilot_snapshot: () => copy(state.autopilot),
        autopilot_enable: ({ enabled }) => { state.autopilot.enabled = enabled; return null; },
        autopilot_action: () => null,
      } : {}),
      open_port: () => null,
      projects_snapshot: () => ({ projects: [], resolving: false, storageError: null }),
      project_applications: () => ({ editors: [], terminals: [] }),
      recovery_history: ({ query }) => {
        const limit = Math.min(Math.max(query?.limit ?? 250, 1), 1000);
        const commands = state.commands.slice(0, limit);
        return { commands: copy(commands), runs: copy(commands.map((c) => c.latestRun)), storageError: null };
      },
      recovery_status: ({ id }) => (id in state.statuses ? copy(state.statuses[id]) : null),
      recovery_profile: () => null,
      recovery_pin_command: ({ port, id, pinned }) => {
        for (const c of state.commands) {
          const has = c.pinnedPorts.includes(port);
          if (c.launchContext.id === id) c.pinnedPorts = pinned ? (has ? c.pinnedPorts : [...c.pinnedPorts, port]) : c.pinnedPorts.filter((p) => p !== port);
          else if (pinned) c.pinnedPorts = c.pinnedPorts.filter((p) => p !== port);
        }
        return null;
      },
      recovery_run_again: ({ id }) => ({ state: 'RUNNING', message: 'started ' + id, oldPid: 0, newPid: 59001, ports: [], output: '' }),
      // A restart answers after the time the test gives ("after", in ms), or once the page has asked
      // for "afterPolls" more statuses, with the status it names.
      recovery_restart: ({ id }) => new Promise((resolve, reject) => {
        const plan = state.restarts[id] ?? { after: 0, message: 'Restarted.' };
        const finish = () => (plan.error ? reject(plan.error) : resolve({ state: 'RUNNING', message: plan.message, oldPid: 1, newPid: 2, ports: [], output: '' }));
        if (!plan.afterPolls) return setTimeout(finish, plan.after);
        const polls = () => state.calls.filter(([cmd]) => cmd === 'recovery_status').length;
        const target = polls() + plan.afterPolls;
        const watch = setInterval(() => { if (polls() >= target) { clearInterval(watch); finish(); } }, 20);
      }),
    };
    window.__KELVANE__ = Object.freeze({
      platform: 'linux',
      invoke(cmd, args) {
        state.calls.push([cmd, args, performance.now()]);
        const answer = answers[cmd];
        if (!answer) return Promise.reject('Unknown command: ' + cmd);
        try { return Promise.resolve(answer(args ?? {})); } catch (error) { return Promise.reject(String(error)); }
      },
      listen() { return () => {}; },
      writeText() { return Promise.resolve(); },
    });
  })();`;
}

const base = {
  metadataAccess: { cwd: 'available', executable: 'available', command: 'available' }, launch: null, project: null, serviceName: null,
  command: [], executable: null, cwd: null, parentPid: 1, user: 'dev', memory: 52428800, cpu: 0.4, system: false, protected: false,
  restartable: false, restartReason: 'The original environment and process supervisor cannot be safely reproduced.', permissionLimited: false,
};

/** A port entry of the sample bridge. */
export function sampleEntry(fields) {
  const entry = { ...base, protocol: 'TCP', address: '127.0.0.1', process: 'node', startedAt: Math.floor(Date.now() / 1000) - 600, ...fields };
  entry.id = `${entry.protocol}:${entry.address}:${entry.port}:${entry.pid ?? ''}`;
  return entry;
}

/** A launch context of the sample bridge. */
export function sampleContext(id, fields = {}) {
  return {
    id, source: 'shell_observed', kind: 'direct_process', command: `npm run dev -- --name ${id}`, executable: '/usr/bin/npm',
    args: ['run', 'dev', '--', '--name', id], workingDirectory: `/home/dev/projects/${id}`, environment: [{ name: 'PORT', value: '3000' }, { name: 'TOKEN', value: null }],
    shell: null, projectId: `/home/dev/projects/${id}`, launchRoot: { pid: 4000, startedAt: Math.floor(Date.now() / 1000) - 600 },
    recoverable: true, reason: '', relaunchedAt: null, fingerprint: `fp-${id}`, recoveryConfidence: null, environmentStrategy: 'current_with_captured_toolchain', runId: null,
    ...fields,
  };
}

/** A history command of the sample bridge, started `ago` seconds before now. */
export function sampleCommand(id, { ago = 600, port = 3000, state = 'STOPPED', ctx = {}, ...fields } = {}) {
  const now = Math.floor(Date.now() / 1000);
  return {
    launchContext: sampleContext(id, ctx),
    latestRun: {
      id: `run-${id}`, launchContextId: id, fingerprint: `fp-${id}`, startedAt: now - ago, endedAt: state === 'RUNNING' ? null : now - ago + 95,
      exitCode: state === 'FAILED' ? 1 : null, terminationReason: null, state, projectId: `/home/dev/projects/${id}`, projectName: id, processName: 'node',
      observedPorts: [{ port, protocol: 'TCP', address: '127.0.0.1' }], processIdentity: null,
    },
    runCount: 2, typicalPorts: [port], pinnedPorts: [], active: state === 'RUNNING', ...fields,
  };
}
