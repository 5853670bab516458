// The backend inside the desktop window. Every command the page sends is one named method here,
// and each method sends its command with one argument object through the window's bridge; a
// rejection carries the backend's own error text, unchanged. The raw call stays private to this
// file: screens, stores and components only ever see the named methods.
// backend/preview.js offers the same methods for the browser preview. A new command gets a
// method in both files, under the same name (test/backend.test.js holds them to that).
import { windowBridge } from '../host.js';
import { errorText } from '../logic/errors.js';

export const SIMULATION_IN_PREVIEW = 'Error: Sample conflicts are only available in the browser preview.';

export function createIpcBackend(bridge = windowBridge()) {
  if (!bridge) throw new Error('Error: The desktop bridge is not available.');

  async function call(cmd, args = {}, options = undefined) {
    try {
      return await bridge.invoke(cmd, args, options);
    } catch (error) {
      throw new Error(errorText(error));
    }
  }

  return {
    kind: 'window',
    platform: typeof bridge.platform === 'string' ? bridge.platform : 'linux',
    // The bridge hands each listener {event, payload}; screens receive the payload alone.
    listen(event, callback) {
      const unlisten = bridge.listen(event, (message) => callback(message ? message.payload : undefined));
      return typeof unlisten === 'function' ? unlisten : () => {};
    },
    async writeText(text) {
      await bridge.writeText(text);
    },

    // Ports and processes
    // Polled every few seconds and mostly unchanged: like the autopilot snapshot below, an
    // unchanged answer comes back as the last answer's list, unparsed and only ever read.
    scanPorts: (recordHistory) => call('scan_ports', { recordHistory }, { reuseUnchanged: true }),
    openPort: (port, protocol) => call('open_port', { port, protocol }),
    controlProcess: (pid, startedAt, action) => call('control_process', { pid, startedAt: startedAt ?? null, action }),
    revealExecutable: (pid, startedAt) => call('reveal_executable', { pid, startedAt: startedAt ?? null }),

    // Timeline
    timelineMonitoring: (enabled) => call('timeline_monitoring', { enabled }),
    // Polled every two seconds by the Port Timeline; an unchanged answer is the last one's object.
    timelineQuery: (query) => call('timeline_query', { query }, { reuseUnchanged: true }),
    timelineConfigure: (config) => call('timeline_configure', { config }),
    timelineClear: () => call('timeline_clear', {}),
    timelineInspectTree: (root) => call('timeline_inspect_tree', { root }),
    timelineStopTree: (root, approved) => call('timeline_stop_tree', { root, approved }),

    // Projects
    projectsSnapshot: () => call('projects_snapshot', {}),
    projectsRefresh: () => call('projects_refresh', {}),
    projectRefresh: (root) => call('project_refresh', { root }),
    projectPin: (root, pinned) => call('project_pin', { root, pinned }),
    projectForget: (root) => call('project_forget', { root }),
    projectAction: (root, action, preference, custom) => call('project_action', { root, action, preference, custom }),
    projectApplications: () => call('project_applications', {}),

    // Command recovery
    // Polled while Run History, Favorites or the palette shows, and mostly unchanged: as for the
    // autopilot snapshot below, an answer of the same text comes back as the last one's object.
    recoveryHistory: (query) => call('recovery_history', { query: query ?? {} }, { reuseUnchanged: true }),
    recoveryContext: (id) => call('recovery_context', { id }),
    recoveryRestart: (id, identity, port, force) => call('recovery_restart', { id, identity, port, force }),
    recoveryRunAgain: (id, confirmed) => call('recovery_run_again', { id, confirmed: confirmed === true }),
    recoveryPinCommand: (port, id, pinned) => call('recovery_pin_command', { port, id, pinned: pinned === true }),
    recoveryRemoveRun: (id) => call('recovery_remove_run', { id }),
    recoveryProfile: (project) => call('recovery_profile', { project }),
    recoverySaveProfile: (profile) => call('recovery_save_profile', { profile }),
    recoveryTestProfile: (project, port) => call('recovery_test_profile', { project, port }),
    recoveryStatus: (id) => call('recovery_status', { id }),
    recoveryInspect: (id) => call('recovery_inspect', { id }),
    recoveryTerminal: (directory) => call('recovery_terminal', { directory }),

    // Conflict autopilot
    // Polled every second and mostly unchanged: the bridge hands back the last answer's object
    // when the text is the same, unparsed. The snapshot is only ever read, never changed.
    autopilotSnapshot: () => call('autopilot_snapshot', {}, { reuseUnchanged: true }),
    autopilotEnable: (enabled) => call('autopilot_enable', { enabled: enabled === true }),
    autopilotAction: (id, action, approved, targetPort) => call('autopilot_action', {
      id, action, approved: approved === true, targetPort: targetPort ?? null,
    }),
    // Sample conflicts are the browser preview's alone; the window sends nothing.
    autopilotSimulate: async () => { throw new Error(SIMULATION_IN_PREVIEW); },
  };
}
