// Port-history lookups shared by port: every card that shows a port's recurring restarts reads
// one timeline poll ({port, limit: 1}, through the timeline hook's poll and its one query in
// flight) per distinct port, however many cards show that port. An answer that leaves a port's
// recurring element as it was changes nothing, so an unchanged poll draws nothing.
import { useEffect, useMemo, useState } from 'preact/hooks';
import { sameJson } from '../logic/monitor.js';
import { createTimelinePoll } from './timeline.js';

/** The first recurring element of a timeline answer, or null. */
const recurringOf = (state) => state.page?.recurring?.[0] ?? null;

/**
 * `request(query)` answers a timeline page; `onChange()` is called when some port's recurring
 * element changed. `setPorts(ports)` starts a poll for each new port and stops those of ports no
 * longer shown; `recurring(port)` answers that port's element; `stop()` ends every poll.
 */
export function createPortLookups({ request, onChange = () => {}, timers = globalThis }) {
  const lookups = new Map();

  function add(port) {
    const lookup = { poll: null, recurring: null };
    lookup.poll = createTimelinePoll({
      request,
      timers,
      // The strip shows no event list, so nothing waits behind "Show new activity".
      scrolledDown: () => false,
      apply: (state) => {
        const next = recurringOf(state);
        if (sameJson(next, lookup.recurring)) return;
        lookup.recurring = next;
        onChange();
      },
    });
    lookups.set(port, lookup);
    lookup.poll.show({ port, limit: 1 });
  }

  return {
    setPorts(ports) {
      const wanted = new Set(ports);
      for (const [port, lookup] of lookups) {
        if (wanted.has(port)) continue;
        lookup.poll.stop();
        lookups.delete(port);
      }
      for (const port of wanted) if (!lookups.has(port)) add(port);
    },
    recurring: (port) => lookups.get(port)?.recurring ?? null,
    stop() {
      for (const lookup of lookups.values()) lookup.poll.stop();
      lookups.clear();
    },
  };
}

/**
 * The recurring element per port for `ports` (each polled once, whatever the list repeats), as
 * a function port → element or null that changes only when an element does.
 */
export function usePortLookups(backend, ports, { timers = globalThis } = {}) {
  const [version, setVersion] = useState(0);
  const lookups = useMemo(() => createPortLookups({
    request: (query) => backend.timelineQuery(query),
    onChange: () => setVersion((n) => n + 1),
    timers,
  }), [backend, timers]);
  const key = [...new Set(ports)].join(',');
  useEffect(() => { lookups.setPorts(key === '' ? [] : key.split(',').map(Number)); }, [lookups, key]);
  useEffect(() => () => lookups.stop(), [lookups]);
  return useMemo(() => (port) => lookups.recurring(port), [lookups, version]);
}
