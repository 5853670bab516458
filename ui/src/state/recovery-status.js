// The recovery-status store: the live status of one launch context's restart, run-again or
// test, read with recovery_status at once and every 700 ms while a progress panel shows it. Each
// panel polls on its own; an unchanged answer keeps the status it had, so the panel is not drawn
// again, and answers that arrive after the panel went away or changed its id are dropped.
import { useEffect, useMemo, useState } from 'preact/hooks';
import { sameJson } from '../logic/monitor.js';

export const STATUS_POLL_MS = 700;

/**
 * The poll without Preact: `request(id)` answers a status or null; `apply(status)` receives each
 * answer. Rejections are ignored, and no request is sent while one is still unanswered.
 */
export function createStatusPoll({ request, apply, timers = globalThis, interval = STATUS_POLL_MS }) {
  let serial = 0;
  let timer = null;
  let waiting = false;

  function stop() {
    serial += 1;
    waiting = false;
    if (timer !== null) timers.clearInterval(timer);
    timer = null;
  }

  return {
    watch(id) {
      stop();
      if (!id) return;
      const mine = serial;
      const send = () => {
        if (waiting) return;
        waiting = true;
        Promise.resolve()
          .then(() => request(id))
          .then(
            (status) => { if (mine === serial) apply(status ?? null); },
            () => {},
          )
          .finally(() => { if (mine === serial) waiting = false; });
      };
      send();
      timer = timers.setInterval(send, interval);
    },
    stop,
  };
}

/** The latest status of `id`, or null before one arrives (and when the backend has none). */
export function useRecoveryStatus(recovery, id, { timers = globalThis } = {}) {
  const [status, setStatus] = useState(null);
  const poll = useMemo(() => createStatusPoll({
    request: (key) => recovery.status(key),
    timers,
    apply: (next) => setStatus((current) => (sameJson(current, next) ? current : next)),
  }), [recovery, timers]);
  useEffect(() => {
    setStatus(null);
    poll.watch(id);
    return () => poll.stop();
  }, [poll, id]);
  return status;
}
