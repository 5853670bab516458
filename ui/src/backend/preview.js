// The backend of the browser preview: the page outside the desktop window. It offers the same
// methods as backend/ipc.js and sends no command; whatever the preview does instead lives here,
// so stores and screens never ask which backend they have (only a text that reads differently in
// the preview does). It answers from the sample workspace of preview-samples.js: scans answer the
// sample entries, stopping one of them is simulated (its release on the timeline, its runs
// stopped), the timeline and the recovery screens answer from preview-timeline.js and
// preview-recovery.js, and Conflict Autopilot runs on the simulated engine of
// preview-autopilot.js. Projects seen in the scans are kept in local storage; ports open as
// browser tabs; the rest is refused with the texts below. A new command gets its preview answer
// here, beside its window method in ipc.js.
import { readStored, writeStored } from '../logic/storage.js';
import { PREVIEW_PROJECTS_KEY, observePreviewEntries, validatePreviewProjects } from '../logic/projects.js';
import { PROTECTED_REFUSAL } from '../logic/actions.js';
import { sampleEntries, sampleRecovery, sampleTimeline } from './preview-samples.js';
import { PREVIEW_TREE_REFUSAL, createPreviewTimeline } from './preview-timeline.js';
import { createPreviewRecovery } from './preview-recovery.js';
import { createSimulatedAutopilot } from './preview-autopilot.js';

export const DESKTOP_ONLY = 'Error: This action is only available in the desktop app.';
export const REVEAL_IN_DESKTOP = 'Error: Reveal executable is available in the desktop application.';
export const RECOVERY_IN_PREVIEW = 'Error: Command Recovery requires the desktop app. No process was affected.';
export const NO_SAMPLE_PROCESS = 'Error: No sample process has this PID.';

const refuse = (text) => () => Promise.reject(new Error(text));
// A preview answer is always a promise, also when the sample store refuses synchronously.
const answer = (work) => async (...args) => work(...args);
const copied = (value) => JSON.parse(JSON.stringify(value));

function loadProjects(storage) {
  try {
    return validatePreviewProjects(JSON.parse(readStored(storage, PREVIEW_PROJECTS_KEY) ?? '[]'));
  } catch {
    return [];
  }
}

/**
 * `storage` keeps the preview's project list and timeline settings; `entries` are what its scans
 * answer (the sample entries unless given); `global` is where the clipboard, the platform and
 * window.open come from; `now` answers milliseconds; `wait(ms)` paces the simulated conflicts.
 */
export function createPreviewBackend({
  storage = null, entries = null, global = globalThis, now = () => Date.now(), wait = undefined,
} = {}) {
  const seconds = () => Math.floor(now() / 1000);
  const loadedAt = seconds();
  let list = copied(entries ?? sampleEntries(loadedAt));
  let projects = loadProjects(storage);
  const ownerOf5173 = () => list.find((entry) => entry.port === 5173) ?? null;
  const timeline = createPreviewTimeline({
    storage, now: seconds, samples: sampleTimeline(loadedAt, entries ? undefined : list), owner: ownerOf5173,
  });
  const recovery = createPreviewRecovery({ now: seconds, samples: sampleRecovery(loadedAt) });
  const autopilot = createSimulatedAutopilot({ now: seconds, entries: () => list, wait });

  // Protected entries and entries without a pid are refused first, as inside the window.
  function stopSample(pid) {
    const stopped = list.filter((entry) => entry.pid != null && entry.pid === pid);
    if (stopped.length === 0) throw new Error(NO_SAMPLE_PROCESS);
    if (stopped.some((entry) => entry.protected)) throw new Error(`Error: ${PROTECTED_REFUSAL}`);
    for (const entry of stopped) {
      timeline.released(entry);
      recovery.stopped(entry.port);
    }
    list = list.filter((entry) => !stopped.includes(entry));
    return null;
  }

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
      const scanned = copied(list);
      keepProjects(observePreviewEntries(projects, scanned, seconds()));
      return scanned;
    },
    async openPort(port, protocol) {
      global.open(`${protocol}://localhost:${port}`, '_blank', 'noopener,noreferrer');
      return null;
    },
    controlProcess: answer((pid) => stopSample(pid)),
    revealExecutable: refuse(REVEAL_IN_DESKTOP),

    // Timeline
    timelineMonitoring: async () => null,
    timelineQuery: answer((query) => timeline.query(query)),
    timelineConfigure: answer((config) => { timeline.configure(config); return null; }),
    timelineClear: answer(() => { timeline.clear(); return null; }),
    timelineInspectTree: answer(() => timeline.inspectTree()),
    timelineStopTree: refuse(PREVIEW_TREE_REFUSAL),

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
    recoveryHistory: answer((query) => recovery.history(query)),
    recoveryContext: answer((id) => recovery.context(id)),
    recoveryRestart: refuse(RECOVERY_IN_PREVIEW),
    recoveryRunAgain: answer((id, confirmed) => recovery.runAgain(id, confirmed)),
    recoveryPinCommand: answer((port, id, pinned) => { recovery.pin(port, id, pinned); return null; }),
    recoveryRemoveRun: answer((id) => { recovery.removeRun(id); return null; }),
    // Launch profiles, recovery status and the terminal are never called in the preview.
    recoveryProfile: async () => null,
    recoverySaveProfile: refuse(RECOVERY_IN_PREVIEW),
    recoveryTestProfile: refuse(RECOVERY_IN_PREVIEW),
    recoveryStatus: async () => null,
    recoveryInspect: refuse(DESKTOP_ONLY),
    recoveryTerminal: refuse(DESKTOP_ONLY),

    // Conflict Autopilot: the simulated engine. The preview offers no switch.
    autopilotSnapshot: answer(() => autopilot.snapshot()),
    autopilotEnable: refuse(DESKTOP_ONLY),
    autopilotAction: answer((id, action, approved, targetPort) => autopilot.act(id, action, approved, targetPort)),
    autopilotSimulate: answer((scenario) => { autopilot.simulate(scenario); return null; }),
  };
}
