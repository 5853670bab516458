// The backend of the browser preview: the page outside the desktop window. It offers the same
// methods as backend/ipc.js and sends no command; whatever the preview does instead lives here,
// so stores and screens never ask which backend they have (only a text that reads differently in
// the preview does). Today it answers scans with its sample entries (none yet), keeps the
// projects seen in those scans in local storage, opens ports as browser tabs, answers an empty
// run history and refuses the rest with the texts below. A new command gets its preview answer here, beside its window
// method in ipc.js.
import { readStored, writeStored } from '../logic/storage.js';
import { PREVIEW_PROJECTS_KEY, observePreviewEntries, validatePreviewProjects } from '../logic/projects.js';

export const DESKTOP_ONLY = 'Error: This action is only available in the desktop app.';
export const REVEAL_IN_DESKTOP = 'Reveal executable is available in the desktop application.';
export const RECOVERY_IN_PREVIEW = 'Command Recovery requires the desktop app. No process was affected.';
// Until the preview has sample commands its run history is empty, so every id is unknown.
export const CONTEXT_UNAVAILABLE = 'Error: The original launch context is unavailable.';
export const RUN_CONTEXT_UNAVAILABLE = 'Error: Launch context unavailable';

const refuse = (text) => () => Promise.reject(new Error(text));
const copied = (value) => JSON.parse(JSON.stringify(value));

function loadProjects(storage) {
  try {
    return validatePreviewProjects(JSON.parse(readStored(storage, PREVIEW_PROJECTS_KEY) ?? '[]'));
  } catch {
    return [];
  }
}

/**
 * `storage` keeps the preview's project list; `entries` are what its scans answer; `global` is
 * where the clipboard, the platform and window.open come from.
 */
export function createPreviewBackend({ storage = null, entries = [], global = globalThis, now = () => Date.now() } = {}) {
  let projects = loadProjects(storage);

  function keepProjects(next) {
    if (next === projects) return;
    projects = next;
    writeStored(storage, PREVIEW_PROJECTS_KEY, JSON.stringify(projects));
  }

  const byRoot = (root) => (project) => project.identity.rootPath === root;

  return {
    kind: 'preview',
    platform: /mac/i.test(global.navigator?.platform ?? '') ? 'macos' : 'browser',
    listen: () => () => {},
    async writeText(text) {
      await global.navigator.clipboard.writeText(text);
    },

    // Ports and processes
    async scanPorts() {
      const list = copied(entries);
      keepProjects(observePreviewEntries(projects, list, Math.floor(now() / 1000)));
      return list;
    },
    async openPort(port, protocol) {
      global.open(`${protocol}://localhost:${port}`, '_blank', 'noopener,noreferrer');
      return null;
    },
    controlProcess: refuse(DESKTOP_ONLY),
    revealExecutable: refuse(REVEAL_IN_DESKTOP),

    // Timeline
    timelineMonitoring: async () => null,
    timelineQuery: refuse(DESKTOP_ONLY),
    timelineConfigure: refuse(DESKTOP_ONLY),
    timelineClear: refuse(DESKTOP_ONLY),
    timelineInspectTree: refuse(DESKTOP_ONLY),
    timelineStopTree: refuse(DESKTOP_ONLY),

    // Projects
    projectsSnapshot: async () => ({ projects: copied(projects), resolving: false, storageError: null }),
    projectsRefresh: async () => null,
    projectRefresh: async (root) => copied(projects.find(byRoot(root))?.identity ?? null),
    async projectPin(root, pinned) {
      keepProjects(projects.map((project) => (byRoot(root)(project) ? { ...project, pinned } : project)));
      return null;
    },
    async projectForget(root) {
      keepProjects(projects.filter((project) => !byRoot(root)(project)));
      return null;
    },
    projectAction: refuse(DESKTOP_ONLY),
    projectApplications: async () => ({ editors: [], terminals: [] }),

    // Command recovery
    recoveryHistory: async () => ({ commands: [], runs: [], storageError: null }),
    recoveryContext: refuse(CONTEXT_UNAVAILABLE),
    recoveryRestart: refuse(RECOVERY_IN_PREVIEW),
    recoveryRunAgain: refuse(RUN_CONTEXT_UNAVAILABLE),
    // Pins and runs of the (empty) sample history: nothing to change.
    recoveryPinCommand: async () => null,
    recoveryRemoveRun: async () => null,
    recoveryProfile: async () => null,
    recoverySaveProfile: refuse(RECOVERY_IN_PREVIEW),
    recoveryTestProfile: refuse(RECOVERY_IN_PREVIEW),
    recoveryStatus: async () => null,
    recoveryInspect: refuse(DESKTOP_ONLY),
    recoveryTerminal: refuse(DESKTOP_ONLY),

    // Conflict autopilot: capture off and nothing recorded until the simulated engine answers here.
    autopilotSnapshot: async () => ({ enabled: false, supported: true, connectionError: null, setupCommand: '', conflicts: [] }),
    autopilotEnable: refuse(DESKTOP_ONLY),
    autopilotAction: refuse(DESKTOP_ONLY),
    autopilotSimulate: refuse(DESKTOP_ONLY),
  };
}
