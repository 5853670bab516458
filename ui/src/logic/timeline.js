// The Port Timeline's rules without Preact: the query it sends, how an answered page joins the
// page shown, which events are shown, the ownership intervals drawn from a page, the indentation
// of a process tree, and the texts of the rows, the gaps and the storage footer.
import { dateFormatter, localDateTime } from './format.js';
import { sameJson } from './monitor.js';
import { rangeSince } from './recovery.js';

export const EVENT_TYPES = [
  ['PORT_CLAIMED', 'Port claimed'],
  ['PORT_RELEASED', 'Port released'],
  ['OWNER_CHANGED', 'Owner changed'],
  ['PROCESS_RESTARTED', 'Process restarted'],
  ['PORT_RECLAIMED', 'Port reclaimed'],
  ['OBSERVED', 'Owner observed'],
];
const EVENT_LABELS = Object.fromEntries(EVENT_TYPES);
export const eventLabel = (type) => EVENT_LABELS[type] ?? type;

export const TIMELINE_RANGES = [
  ['3600', 'Last hour'],
  ['today', 'Today'],
  ['86400', '24 hours'],
  ['604800', '7 days'],
  ['2592000', '30 days'],
  ['all', 'All retained history'],
];
export const DEFAULT_TIMELINE_RANGE = '86400';

export const TIMELINE_POLL_MS = 2000;
export const SEARCH_PAUSE_MS = 300;
export const PENDING_SCROLL_PX = 100;
export const NO_TIMELINE_REPLY = 'History database did not return a response.';
export const PORT_ALERT = 'Enter a port between 1 and 65535.';
export const CLEAR_HISTORY_TEXT =
  'This removes all saved events, monitoring sessions and command run history. Saved commands, recovery commands and pins stay. Recording will continue from the next scan if enabled.';
export const TREE_DEPTH_LIMIT = 8;
export const TREE_INDENT_PX = 14;

export const RETENTION_CHOICES = [[1, '24 hours'], [7, '7 days'], [30, '30 days'], [90, '90 days'], [0, 'Forever']];
export const RECLAIM_WINDOWS = [60, 300, 600, 900, 3600].map((seconds) => [seconds, `${seconds / 60} minutes`]);

/** The seconds since the epoch a range starts at, taken once when the range is chosen; null for all. */
export const timelineSince = rangeSince;

/** The Port Timeline's query: search and event type only in the Events view; unset fields left out. */
export function timelineQuery({ port = null, search = '', eventType = '', since = null, view = 'events' }) {
  const query = {};
  if (port !== null) query.port = port;
  if (view === 'events') {
    query.search = search;
    if (eventType) query.eventType = eventType;
  }
  if (since !== null) query.since = since;
  return query;
}

/**
 * The port field: {port} for an empty text (null: all ports) or digits only from 1 to 65535,
 * {invalid: true} for anything else (the selection stays). Unlike the Ports search, no ":" and
 * no blanks.
 */
export function parseTimelinePort(text) {
  const value = String(text ?? '');
  if (value === '') return { port: null };
  if (!/^[0-9]{1,5}$/.test(value)) return { invalid: true };
  const port = Number(value);
  return port >= 1 && port <= 65535 ? { port } : { invalid: true };
}

/**
 * A poll's answer joined to the shown page: the answered events (the shown record kept where it
 * is unchanged, so its row is not drawn again), then, when the answer has older pages behind
 * it, the shown events older than its oldest; older pages and their cursor survive every poll.
 */
export function mergePages(shown, answer) {
  if (!shown || !answer.events?.length) return answer;
  const byId = new Map(shown.events.map((event) => [event.id, event]));
  const events = answer.events.map((event) => {
    const old = byId.get(event.id);
    return old !== undefined && sameJson(old, event) ? old : event;
  });
  let nextCursor = answer.nextCursor;
  if (answer.nextCursor != null) {
    const answered = new Set(answer.events.map((event) => event.id));
    const oldest = Math.min(...answer.events.map((event) => event.sequence));
    const older = shown.events.filter((event) => !answered.has(event.id) && event.sequence < oldest);
    if (older.length) {
      events.push(...older);
      nextCursor = shown.nextCursor;
    }
  }
  return { ...answer, events, nextCursor };
}

/** "Load older events": the shown events followed by the answer's events not yet shown. */
export function appendPage(shown, answer) {
  if (!shown) return answer;
  const ids = new Set(shown.events.map((event) => event.id));
  return { ...answer, events: [...shown.events, ...answer.events.filter((event) => !ids.has(event.id))] };
}

/** Without a filter or search, a release absorbed by a restart of the same page is left out. */
export function shownEvents(events, filtered) {
  if (filtered) return events;
  const absorbed = new Set(events.map((event) => event.correlationId).filter((id) => id != null));
  return absorbed.size ? events.filter((event) => !absorbed.has(event.id)) : events;
}

export const endpointText = (event) => `${event.protocol} · ${event.address}:${event.port}`;
const identityKey = (observation) => `${observation.process?.pid ?? '?'}@${observation.process?.startedAt ?? '?'}`;

/**
 * The ownership intervals of a page, newest first: each owner's stretch on an endpoint within a
 * monitoring session, and the stretches a certain release left the endpoint free.
 */
export function ownershipIntervals(events, sessions) {
  const lastObserved = new Map((sessions ?? []).map((session) => [session.id, session.lastObserved]));
  const open = new Map();
  const intervals = [];
  const close = (key, at) => {
    const interval = open.get(key);
    if (!interval) return;
    interval.endedAt = Math.max(interval.startedAt, at);
    open.delete(key);
  };
  const start = (key, event, owner, uncertainStart) => {
    const seen = lastObserved.get(event.sessionId);
    const interval = {
      id: event.id,
      port: event.port,
      endpoint: endpointText(event),
      startedAt: event.timestamp,
      endedAt: Math.max(event.timestamp, seen ?? event.timestamp),
      owner,
      uncertainStart,
    };
    intervals.push(interval);
    open.set(key, interval);
  };
  for (const event of [...events].sort((a, b) => a.sequence - b.sequence)) {
    const prefix = `${event.sessionId}\n${endpointText(event)}`;
    if (event.previousProcess) close(`${prefix}\n${identityKey(event.previousProcess)}`, event.timestamp);
    if (event.process) {
      close(`${prefix}\navailable`, event.timestamp);
      start(`${prefix}\n${identityKey(event.process)}`, event, event.process, event.uncertain === true);
    } else if (event.eventType === 'PORT_RELEASED' && !event.uncertain && event.endpointAvailable
      && ![...open.keys()].some((key) => key.startsWith(`${prefix}\n`))) {
      start(`${prefix}\navailable`, event, null, false);
    }
  }
  return intervals.reverse();
}

/**
 * How deep each listed tree member sits: the members passed following parentPid upward through
 * the list, stopping at a missing parent, a pid not listed or one already visited; at most 8.
 */
export function treeDepths(members) {
  const parentOf = new Map(members.map((member) => [member.identity?.pid, member.parentPid]));
  return members.map((member) => {
    const visited = new Set([member.identity?.pid]);
    let depth = 0;
    let parent = member.parentPid;
    while (depth < TREE_DEPTH_LIMIT && parent && parentOf.has(parent) && !visited.has(parent)) {
      visited.add(parent);
      depth += 1;
      parent = parentOf.get(parent);
    }
    return depth;
  });
}

/** The storage footer's text: size (left out at zero bytes), retention, "Local only". */
export function storageText(page) {
  const parts = [];
  const bytes = page?.databaseBytes ?? 0;
  if (bytes > 0) parts.push(`${(bytes / 1048576).toFixed(2)} MB on disk`);
  const days = page?.config?.retentionDays ?? 0;
  parts.push(days === 1 ? '24 hours retained' : days === 0 ? 'Retained forever' : `${days} days retained`);
  parts.push('Local only');
  return parts.join(' · ');
}

/** A configuration change: the page's configuration with one field changed. */
export const changedConfig = (config, field, value) => ({
  enabled: config.enabled,
  retentionDays: config.retentionDays,
  reclaimWindowSeconds: config.reclaimWindowSeconds,
  reclaimThreshold: config.reclaimThreshold,
  [field]: value,
});

/** The heading of an event row; events seen only after a monitoring gap say so. */
export function eventHeading(event) {
  if (!event.uncertain) return eventLabel(event.eventType);
  if (event.eventType === 'OWNER_CHANGED') return 'Owner changed while monitoring was offline';
  if (event.eventType === 'PORT_RELEASED') return 'No longer present when monitoring resumed';
  return 'Owner observed when monitoring resumed';
}

/** The row's process identity line: "PID a → b" with both owners, else "PID n". */
export function pidText(event) {
  const now = event.process?.process?.pid;
  const before = event.previousProcess?.process?.pid;
  if (event.process && event.previousProcess) return `PID ${before ?? '?'} → ${now ?? '?'}`;
  const pid = now ?? before;
  return `PID ${pid ?? 'unavailable'}`;
}

export const ownerName = (entry) => entry?.project?.name || entry?.serviceName || entry?.process || null;

const DAY = { weekday: 'short', month: 'short', day: 'numeric' };
const TIME = { hour: '2-digit', minute: '2-digit', second: '2-digit', hourCycle: 'h23' };

export const dayLabel = (seconds, locale) => dateFormatter(locale, DAY).format(new Date(seconds * 1000));
export const timeOfDay = (seconds, locale) => dateFormatter(locale, TIME).format(new Date(seconds * 1000));
export { localDateTime };

/**
 * The Events view's items, top to bottom: a day heading where the day changes, a gap block
 * where the event above belongs to another monitoring session, then the event.
 */
export function eventItems(events, sessions, locale) {
  const byId = new Map((sessions ?? []).map((session) => [session.id, session]));
  const items = [];
  let above = null;
  for (const event of events) {
    const day = dayLabel(event.timestamp, locale);
    if (!above || dayLabel(above.timestamp, locale) !== day) items.push({ kind: 'day', key: `day:${event.id}`, label: day });
    if (above && above.sessionId !== event.sessionId) {
      const own = byId.get(event.sessionId);
      const next = byId.get(above.sessionId);
      const from = own ? localDateTime(own.lastObserved, locale) : 'the last retained observation';
      const until = localDateTime(next ? next.startedAt : above.timestamp, locale);
      items.push({ kind: 'gap', key: `gap:${event.id}`, text: `After ${from} until ${until}. Changes in this interval have no exact time.` });
    }
    items.push({ kind: 'event', key: `event:${event.id}`, event });
    above = event;
  }
  return items;
}

export function recordingStatus({ paused, scanFailed, monitoring }) {
  if (paused) return { paused: true, text: 'Monitoring paused' };
  if (scanFailed) return { paused: true, text: 'Scan unavailable' };
  if (monitoring) return { paused: false, text: 'Recording transitions' };
  return { paused: true, text: 'Recording inactive' };
}
