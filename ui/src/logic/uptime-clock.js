// The one clock behind every uptime text the page shows. It wakes only when a shown text is due
// to change, on the whole second after that moment, so that texts falling due in the same second
// change together and the page wakes at most once a second. A row started minutes ago changes
// its text once a minute, so a table of such rows wakes the page a few times a minute, not every
// second. Timers and the time (ms) are handed in.
import { uptimeChangesAt } from './ports.js';

// A wall clock set back meanwhile would otherwise hold a text for as long as it moved.
const LONGEST_WAIT_MS = 60_000;

export function createUptimeClock({ timers = globalThis, now = () => Date.now() } = {}) {
  const startsOf = new Map();
  let timer = null;
  let dueAt = null;

  // The whole second after this start's next change, and never within the current second.
  const wakeFor = (startedAt, nowMs) =>
    Math.max(Math.ceil(uptimeChangesAt(startedAt, nowMs / 1000)) * 1000, (Math.floor(nowMs / 1000) + 1) * 1000);

  function wakeAt(nowMs) {
    let earliest = nowMs + LONGEST_WAIT_MS;
    for (const startedAt of startsOf.values()) earliest = Math.min(earliest, wakeFor(startedAt, nowMs));
    return earliest;
  }

  function schedule() {
    if (timer !== null) timers.clearTimeout(timer);
    timer = null;
    dueAt = null;
    if (startsOf.size === 0) return;
    const nowMs = now();
    dueAt = wakeAt(nowMs);
    timer = timers.setTimeout(tick, Math.max(0, dueAt - nowMs));
  }

  function tick() {
    timer = null;
    const seconds = now() / 1000;
    for (const notify of [...startsOf.keys()]) notify(seconds);
    schedule();
  }

  return {
    /** Calls `notify(nowSeconds)` whenever a text of this start may have changed; returns the unsubscribe. */
    subscribe(notify, startedAt) {
      startsOf.set(notify, startedAt);
      if (dueAt === null || wakeFor(startedAt, now()) < dueAt) schedule();
      return () => {
        startsOf.delete(notify);
        if (startsOf.size === 0) schedule();
      };
    },
  };
}
