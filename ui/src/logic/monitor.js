// The port monitor: the page-wide scan loop, the one-time history migration and the merge of
// pushed project attributions. No DOM: timers, storage and the backend are handed in.
import { SETTINGS_KEY } from './settings.js';
import { readStored, writeStored } from './storage.js';
import { errorText } from './errors.js';

export const MIGRATION_KEY = 'kv-timeline-migrated';
export const PROJECT_FIELDS = ['cwd', 'executable', 'command', 'metadataAccess', 'permissionLimited', 'project', 'serviceName'];

/**
 * Whether two values read from JSON are the same: the same keys in the same order with the same
 * values (what comparing their JSON texts would say, without writing the texts).
 */
export function sameJson(a, b) {
  if (a === b) return true;
  if (typeof a !== 'object' || typeof b !== 'object' || a === null || b === null) return false;
  if (Array.isArray(a)) {
    if (!Array.isArray(b) || a.length !== b.length) return false;
    for (let i = 0; i < a.length; i += 1) if (!sameJson(a[i], b[i])) return false;
    return true;
  }
  if (Array.isArray(b)) return false;
  const keys = Object.keys(a);
  const other = Object.keys(b);
  if (keys.length !== other.length) return false;
  for (let i = 0; i < keys.length; i += 1) {
    if (keys[i] !== other[i] || !sameJson(a[keys[i]], b[keys[i]])) return false;
  }
  return true;
}

/**
 * The new list in its order, keeping each previous record whose JSON form is unchanged; records
 * are matched by `keyOf` (their id unless said otherwise). The previous list itself comes back
 * when nothing changed.
 */
export function reconcileById(previous, next, keyOf = (entry) => entry.id) {
  const byId = new Map();
  for (const entry of previous) byId.set(keyOf(entry), entry);
  let changed = previous.length !== next.length;
  const result = next.map((entry, index) => {
    const old = byId.get(keyOf(entry));
    const kept = old !== undefined && sameJson(old, entry) ? old : entry;
    if (kept !== previous[index]) changed = true;
    return kept;
  });
  return changed ? result : previous;
}

/**
 * Takes the project fields of payload entries with the same id, pid and start time. Only those
 * fields are compared: an entry they leave as it was keeps its object, and a batch that changes
 * nothing hands back `current` itself.
 */
export function mergeProjectsResolved(current, payload) {
  if (!Array.isArray(payload)) return current;
  const resolved = new Map();
  for (const entry of payload) if (entry && typeof entry.id === 'string') resolved.set(entry.id, entry);
  let changed = false;
  const merged = current.map((entry) => {
    const match = resolved.get(entry.id);
    if (!match || match.pid !== entry.pid || match.startedAt !== entry.startedAt) return entry;
    const fields = PROJECT_FIELDS.filter((field) => field in match && !(field in entry && sameJson(entry[field], match[field])));
    if (fields.length === 0) return entry;
    changed = true;
    const copy = { ...entry };
    for (const field of fields) copy[field] = match[field];
    return copy;
  });
  return changed ? merged : current;
}

/**
 * Carries a stored keepHistory false into the timeline configuration once per storage.
 * Resolves true when done (or nothing needed doing) and false only when a timeline command
 * failed while the user has history off; storage that refuses reads or writes, and missing or
 * unparsable settings, never cost a scan its history. A finished migration is remembered for
 * the life of the page even when the marker cannot be written.
 */
export function createHistoryMigration({ backend, storage }) {
  let done = false;
  let pending = null;

  async function run() {
    if (readStored(storage, MIGRATION_KEY) !== null) return true;
    let stored;
    try {
      stored = JSON.parse(readStored(storage, SETTINGS_KEY) ?? 'null');
    } catch {
      stored = null;
    }
    if (stored && typeof stored === 'object' && stored.keepHistory === false) {
      try {
        const answer = await backend.timelineQuery({ limit: 1 });
        if (!answer || typeof answer.config !== 'object' || answer.config === null) return false;
        await backend.timelineConfigure({ ...answer.config, enabled: false });
      } catch {
        return false;
      }
    }
    writeStored(storage, MIGRATION_KEY, '1');
    return true;
  }

  return function migrationResult() {
    if (done) return Promise.resolve(true);
    if (!pending) {
      pending = run().then((ok) => {
        if (ok) done = true;
        else pending = null;
        return ok;
      });
    }
    return pending;
  };
}

/**
 * The scan loop. `backend` offers scanPorts(recordHistory), timelineMonitoring(enabled),
 * timelineQuery, timelineConfigure and listen(event, cb).
 */
export function createPortMonitor({
  backend,
  storage = null,
  interval = 2,
  timers = globalThis,
  now = () => new Date(),
}) {
  const migrationResult = createHistoryMigration({ backend, storage });
  let state = { ports: [], paused: false, scanning: false, error: null, lastScan: null };
  const listeners = new Set();
  let inFlight = false;
  let period = interval;
  let loop = null;
  let unlisten = null;
  let stopped = false;

  // The backend hands back the last answer's own list when its text is unchanged. While no
  // pushed attribution has changed the ports since, such an answer is the ports as they are,
  // and reading it again entry by entry would find nothing.
  let lastAnswer = null;
  let portsOfLastAnswer = null;

  function portsAfter(list) {
    if (list === lastAnswer && state.ports === portsOfLastAnswer) return state.ports;
    const ports = reconcileById(state.ports, list);
    lastAnswer = list;
    portsOfLastAnswer = ports;
    return ports;
  }

  function update(patch) {
    state = { ...state, ...patch };
    for (const listener of listeners) listener(state);
  }

  async function refresh() {
    if (inFlight || stopped) return;
    inFlight = true;
    update({ scanning: true });
    // The answer and the end of the scan are one change, so the page draws once per answer.
    let outcome;
    try {
      const recordHistory = await migrationResult();
      const list = await backend.scanPorts(recordHistory);
      if (!Array.isArray(list)) throw new Error('Error: The port scan answered with something other than a list.');
      outcome = { ports: portsAfter(list), lastScan: now(), error: null };
    } catch (error) {
      outcome = { error: errorText(error) };
    } finally {
      inFlight = false;
      if (!stopped) update({ ...outcome, scanning: false });
    }
  }

  function tearDown() {
    if (!loop) return;
    loop.cancelled = true;
    timers.clearInterval(loop.timer);
    loop = null;
  }

  function setUp() {
    tearDown();
    const current = { cancelled: false, started: false, timer: null };
    loop = current;
    current.timer = timers.setInterval(() => {
      if (current.started && !state.paused && !current.cancelled) refresh();
    }, period * 1000);
    const told = Promise.resolve(backend.timelineMonitoring(!state.paused)).catch(() => {});
    told.then(() => {
      if (current.cancelled || state.paused) return;
      current.started = true;
      refresh();
    });
  }

  return {
    getState: () => state,
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    start() {
      stopped = false;
      if (!unlisten) {
        try {
          unlisten = backend.listen('projects-resolved', (payload) => {
            if (!stopped) update({ ports: mergeProjectsResolved(state.ports, payload) });
          });
        } catch {
          unlisten = null;
        }
      }
      setUp();
    },
    stop() {
      stopped = true;
      tearDown();
      if (unlisten) {
        try {
          unlisten();
        } catch {
          // the subscription is gone either way
        }
        unlisten = null;
      }
    },
    refresh,
    setPaused(paused) {
      if (paused === state.paused) return;
      update({ paused });
      if (!stopped) setUp();
    },
    setInterval(seconds) {
      if (seconds === period) return;
      period = seconds;
      if (!stopped) setUp();
    },
  };
}
