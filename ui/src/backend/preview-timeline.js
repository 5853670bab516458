// The browser preview's port timeline: the sample events answered by the history query's rules,
// the settings kept in local storage, and the release events that stopping a sample process adds.
// The sample recurrence of port 5173 shows while enough of its restarts fall inside the reclaim
// window, and never again once the owner of 5173 has been stopped.
import { eventLabel } from '../logic/timeline.js';
import { readStored, writeStored } from '../logic/storage.js';
import { SAMPLE_SESSION_ID, sampleTimeline } from './preview-samples.js';

export const PREVIEW_TIMELINE_KEY = 'kv-preview-timeline-config';
export const PREVIEW_TREE_REFUSAL = 'Error: Preview only. No real process was affected.';
const RETENTION_DAYS = [0, 1, 7, 30, 90];
const DEFAULT_CONFIG = { enabled: true, retentionDays: 30, reclaimWindowSeconds: 600, reclaimThreshold: 3 };
const RECURRING_PORT = 5173;
const DEFAULT_LIMIT = 100;

const whole = (value) => Number.isInteger(value) && value >= 0;

function storedConfig(storage) {
  try {
    const value = JSON.parse(readStored(storage, PREVIEW_TIMELINE_KEY) ?? 'null');
    if (!value || !RETENTION_DAYS.includes(value.retentionDays)) return { ...DEFAULT_CONFIG };
    return {
      enabled: typeof value.enabled === 'boolean' ? value.enabled : DEFAULT_CONFIG.enabled,
      retentionDays: value.retentionDays,
      reclaimWindowSeconds: whole(value.reclaimWindowSeconds) ? value.reclaimWindowSeconds : DEFAULT_CONFIG.reclaimWindowSeconds,
      reclaimThreshold: whole(value.reclaimThreshold) ? value.reclaimThreshold : DEFAULT_CONFIG.reclaimThreshold,
    };
  } catch {
    return { ...DEFAULT_CONFIG };
  }
}

const copied = (value) => JSON.parse(JSON.stringify(value));
const pidText = (observation) => (observation?.process?.pid != null ? `PID ${observation.process.pid}` : '');

function matches(event, search) {
  const needle = search.trim().toLowerCase();
  if (!needle) return true;
  const haystack = [eventLabel(event.eventType), JSON.stringify(event), pidText(event.process), pidText(event.previousProcess)];
  return haystack.some((text) => text.toLowerCase().includes(needle));
}

/**
 * `now` answers seconds. `samples` is the sample timeline (session, ancestor, events) and
 * `owner()` the current sample entry on port 5173, or null once it has been stopped.
 */
export function createPreviewTimeline({ storage = null, now, samples = sampleTimeline(now()), owner = () => null }) {
  let config = storedConfig(storage);
  let events = samples.events.map(copied);
  let nextSequence = events.length + 1;
  let recurrenceEnded = false;

  function recurrence(at) {
    if (recurrenceEnded) return null;
    const since = at - config.reclaimWindowSeconds;
    const restarts = events.filter((event) => event.port === RECURRING_PORT && event.eventType === 'PROCESS_RESTARTED' && event.timestamp >= since);
    if (restarts.length === 0 || restarts.length < config.reclaimThreshold) return null;
    const latest = restarts.reduce((a, b) => (b.sequence > a.sequence ? b : a));
    const ordered = restarts.slice().sort((a, b) => a.sequence - b.sequence);
    return {
      sessionId: SAMPLE_SESSION_ID,
      port: latest.port,
      protocol: latest.protocol,
      address: latest.address,
      count: restarts.length,
      firstAt: ordered[0].timestamp,
      latestAt: latest.timestamp,
      persistentAncestor: copied(samples.ancestor),
      process: copied(latest.process),
      previousPids: [...ordered.map((event) => event.previousProcess?.process?.pid).filter((pid) => pid != null), latest.process.process.pid],
    };
  }

  return {
    query(query = {}) {
      const q = query ?? {};
      const at = now();
      const cutoff = config.retentionDays > 0 ? at - config.retentionDays * 86400 : 0;
      const since = Math.max(Number.isFinite(q.since) ? q.since : 0, cutoff);
      const limit = whole(q.limit) && q.limit > 0 ? q.limit : DEFAULT_LIMIT;
      const found = events
        .filter((event) => (q.port == null || event.port === q.port)
          && (!q.eventType || event.eventType === q.eventType)
          && event.timestamp >= since
          && (q.before == null || event.sequence < q.before)
          && matches(event, typeof q.search === 'string' ? q.search : ''))
        .sort((a, b) => b.sequence - a.sequence);
      const shown = found.slice(0, limit);
      const recurring = q.port == null || q.port === RECURRING_PORT ? recurrence(at) : null;
      return {
        events: copied(shown),
        sessions: [{ ...samples.session, lastObserved: at }],
        recurring: recurring ? [recurring] : [],
        nextCursor: found.length > shown.length ? shown[shown.length - 1].sequence : null,
        config: { ...config },
        databaseBytes: 0,
        error: null,
        monitoring: config.enabled,
      };
    },
    configure(next) {
      config = {
        enabled: typeof next?.enabled === 'boolean' ? next.enabled : config.enabled,
        retentionDays: RETENTION_DAYS.includes(next?.retentionDays) ? next.retentionDays : config.retentionDays,
        reclaimWindowSeconds: whole(next?.reclaimWindowSeconds) ? next.reclaimWindowSeconds : config.reclaimWindowSeconds,
        reclaimThreshold: whole(next?.reclaimThreshold) ? next.reclaimThreshold : config.reclaimThreshold,
      };
      writeStored(storage, PREVIEW_TIMELINE_KEY, JSON.stringify(config));
    },
    clear() {
      events = [];
    },
    /** A sample entry was stopped: its release while recording, and the end of 5173's recurrence. */
    released(entry) {
      if (config.enabled) {
        const sequence = nextSequence;
        nextSequence += 1;
        events.push({
          id: `preview-release-${sequence}`,
          sequence,
          timestamp: now(),
          sessionId: SAMPLE_SESSION_ID,
          port: entry.port,
          protocol: entry.protocol,
          address: entry.address,
          eventType: 'PORT_RELEASED',
          process: null,
          previousProcess: { process: copied(entry), ancestors: entry.port === RECURRING_PORT ? [copied(samples.ancestor)] : [] },
          uncertain: false,
          endpointAvailable: true,
          correlationId: null,
        });
      }
      if (entry.port === RECURRING_PORT) recurrenceEnded = true;
    },
    inspectTree() {
      const ancestor = samples.ancestor;
      const current = owner();
      const members = [{ identity: { ...ancestor.identity }, name: ancestor.name, parentPid: ancestor.parentPid, command: [...ancestor.command] }];
      if (current) {
        members.push({
          identity: { pid: current.pid, startedAt: current.startedAt },
          name: current.process,
          parentPid: ancestor.identity.pid,
          command: [...current.command],
        });
      }
      return members;
    },
  };
}
