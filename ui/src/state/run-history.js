// The run-history store: the polling reader of recovery_history behind Run History, Favorites
// and the palette, each with its own query while it is shown. The poll is keyed on what the
// query is made of ({search, state, range, limit}); the query itself, with `since` taken from the
// range against the clock, is built as each request is sent, so the window slides with time and
// a drawing of the screen never restarts the poll. Only the newest request's answer is applied,
// and a page that brings nothing new keeps every record it had (reconcileById), so its cards are
// not drawn again.
import { useCallback, useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { reconcileById } from '../logic/monitor.js';
import { commandKey, historyQuery } from '../logic/recovery.js';
import { errorText } from '../logic/errors.js';

export const HISTORY_POLL_MS = 2500;

/** The new page, keeping the previous page's records (or the whole page) where they are unchanged. */
export function keepUnchanged(previous, page) {
  if (!previous) return page;
  const commands = reconcileById(previous.commands, page.commands, commandKey);
  const runs = reconcileById(previous.runs, page.runs);
  if (commands === previous.commands && runs === previous.runs && page.storageError === previous.storageError) return previous;
  return { commands, runs, storageError: page.storageError };
}

/**
 * The poll without Preact: `request(query)` answers a page or rejects; `apply(change)` receives
 * {loading}, {page} or {error}. `show(key, build)` starts polling (or, for the same key, only
 * takes the newer builder); `refresh()` asks once at once; `stop()` ends it and drops the answers
 * under way.
 */
export function createHistoryPoll({ request, apply, timers = globalThis, interval = HISTORY_POLL_MS }) {
  let serial = 0;
  let timer = null;
  let key = null;
  let build = null;
  // The last page applied: the same object again (an answer whose text did not change) is no news.
  let applied = null;

  function send() {
    if (build === null) return Promise.resolve();
    serial += 1;
    const mine = serial;
    let pending;
    try {
      pending = Promise.resolve(request(build()));
    } catch (error) {
      pending = Promise.reject(error);
    }
    return pending.then(
      (page) => {
        if (mine !== serial || page === applied) return;
        applied = page;
        apply({ page });
      },
      (error) => {
        if (mine !== serial) return;
        applied = null;
        apply({ error: errorText(error) });
      },
    );
  }

  function stop() {
    serial += 1;
    if (timer !== null) timers.clearInterval(timer);
    timer = null;
    key = null;
    build = null;
    applied = null;
  }

  return {
    show(nextKey, nextBuild) {
      if (nextKey === key && timer !== null) {
        build = nextBuild;
        return;
      }
      stop();
      key = nextKey;
      build = nextBuild;
      apply({ loading: true });
      send();
      timer = timers.setInterval(send, interval);
    },
    refresh: send,
    stop,
  };
}

const EMPTY = { page: null, error: null, loading: false };

/**
 * `spec`: {search, state, range, limit} (each optional). Answers {page, commands, runs, error,
 * loading, refresh}; the object changes only when one of those does.
 */
export function useRunHistory(recovery, spec, { timers = globalThis } = {}) {
  const [state, setState] = useState(EMPTY);
  const specRef = useRef(spec);
  specRef.current = spec;
  const key = JSON.stringify([spec.search ?? '', spec.state ?? '', spec.range ?? 'all', spec.limit ?? null]);

  const poll = useMemo(() => createHistoryPoll({
    request: (query) => recovery.history(query),
    timers,
    apply(change) {
      setState((current) => {
        if (change.loading) return current.loading ? current : { ...current, loading: true };
        if (change.page) {
          const page = keepUnchanged(current.page, change.page);
          const error = change.page.storageError ?? null;
          if (page === current.page && error === current.error && !current.loading) return current;
          return { page, error, loading: false };
        }
        if (change.error === current.error && !current.loading) return current;
        return { ...current, error: change.error, loading: false };
      });
    },
  }), [recovery, timers]);

  useEffect(() => {
    poll.show(key, () => historyQuery(specRef.current, Date.now()));
  }, [poll, key]);
  useEffect(() => () => poll.stop(), [poll]);

  const refresh = useCallback(() => poll.refresh(), [poll]);
  return useMemo(() => ({
    page: state.page,
    commands: state.page?.commands ?? [],
    runs: state.page?.runs ?? [],
    error: state.error,
    loading: state.loading,
    refresh,
  }), [state, refresh]);
}
