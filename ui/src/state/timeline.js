// The timeline hook: the polling reader of timeline_query behind the Port Timeline, the Settings
// screen's port-history block and the conflict cards, each with its own query.
//
// A search that matches nothing reads every stored event and holds the store's query lock, and
// an answer already under way cannot be cancelled. So one hook never has more than one
// timeline_query in flight, across query changes too: a new query waits for the outstanding
// answer (dropped as stale) and only the newest query follows; a changed search is sent once
// typing pauses; polls, refreshes and "Load older events" that come meanwhile are dropped.
import { useCallback, useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { errorText } from '../logic/errors.js';
import { ownFailure } from '../logic/recovery.js';
import {
  NO_TIMELINE_REPLY, PENDING_SCROLL_PX, SEARCH_PAUSE_MS, TIMELINE_POLL_MS, appendPage, mergePages,
} from '../logic/timeline.js';

/** How far the page's scroller is down: `.main-content` when it scrolls, else the document. */
export function pageScrollOffset(doc = globalThis.document, win = globalThis.window) {
  const main = doc?.querySelector?.('.main-content');
  const own = main ? main.scrollTop : 0;
  const page = win?.scrollY ?? doc?.scrollingElement?.scrollTop ?? 0;
  return Math.max(own || 0, page || 0);
}

const EMPTY = { page: null, pending: null, error: null, loading: false };

/**
 * The poll without Preact. `request(query)` answers a page (or null) or rejects; `apply(state)`
 * receives the whole new state {page, pending, error, loading}; `scrolledDown()` tells whether
 * new events wait behind "Show new activity". `show(query)` starts or changes the query;
 * `refresh()`, `more()`, `showPending()` and `reset()` are the hook's actions; `stop()` ends it.
 */
export function createTimelinePoll({
  request, apply, scrolledDown = () => pageScrollOffset() > PENDING_SCROLL_PX, timers = globalThis,
  interval = TIMELINE_POLL_MS, pause = SEARCH_PAUSE_MS,
}) {
  let state = EMPTY;
  let generation = 0;
  let query = null;
  let queryText = null;
  let inFlight = false;
  // A fetch of the current generation owed once the answer under way is in.
  let owed = false;
  let pauseTimer = null;
  let pollTimer = null;
  let stopped = false;
  // The last answer merged: the same object again (its text did not change) brings nothing new.
  let answered = null;

  const set = (change) => {
    state = { ...state, ...change };
    apply(state);
  };
  const busy = () => inFlight || pauseTimer !== null;

  function fetch(kind) {
    if (stopped || query === null) return Promise.resolve();
    if (inFlight) return Promise.resolve();
    const mine = generation;
    const sent = query;
    const sentText = queryText;
    const ask = kind === 'more' && state.page?.nextCursor != null ? { ...sent, before: state.page.nextCursor } : sent;
    inFlight = true;
    if (!state.loading) set({ loading: true });
    const current = () => mine === generation && sentText === queryText && !stopped;
    let answer;
    try {
      answer = Promise.resolve(request(ask));
    } catch (error) {
      answer = Promise.reject(error);
    }
    return answer.then((page) => {
      if (!current()) return;
      if (page == null) throw new Error(ownFailure(NO_TIMELINE_REPLY));
      if (kind !== 'more' && page === answered) return;
      answered = kind === 'more' ? null : page;
      const error = page.error ?? null;
      if (kind === 'more') {
        set({ page: appendPage(state.page, page), error });
      } else if (state.page && page.events?.length && page.events[0].id !== state.page.events[0]?.id && scrolledDown()) {
        set({ pending: mergePages(state.page, page), error });
      } else {
        set({ page: mergePages(state.page, page), pending: null, error });
      }
    }).catch((failure) => {
      answered = null;
      if (current()) set({ error: errorText(failure) });
    }).finally(() => {
      inFlight = false;
      if (stopped) return;
      if (owed && pauseTimer === null) {
        owed = false;
        fetch('reset');
      } else if (state.loading && pauseTimer === null && !owed) {
        set({ loading: false });
      }
    });
  }

  function startFresh(debounce) {
    generation += 1;
    answered = null;
    owed = false;
    set({ page: null, pending: null, error: null, loading: true });
    if (pauseTimer !== null) timers.clearTimeout(pauseTimer);
    pauseTimer = null;
    const go = () => {
      pauseTimer = null;
      if (inFlight) owed = true;
      else fetch('reset');
    };
    if (debounce) pauseTimer = timers.setTimeout(go, pause);
    else go();
  }

  return {
    show(next) {
      const text = JSON.stringify(next);
      if (text === queryText) return;
      const onlySearch = query !== null && typeof query.search === 'string' && typeof next.search === 'string'
        && JSON.stringify({ ...query, search: next.search }) === text;
      query = next;
      queryText = text;
      startFresh(onlySearch);
      if (pollTimer === null) pollTimer = timers.setInterval(() => { if (!busy()) fetch('poll'); }, interval);
    },
    refresh: () => (busy() ? Promise.resolve() : fetch('refresh')),
    more: () => (busy() ? Promise.resolve() : fetch('more')),
    reset: () => { if (query !== null) startFresh(false); },
    showPending() {
      if (state.pending) set({ page: state.pending, pending: null });
    },
    stop() {
      stopped = true;
      generation += 1;
      if (pauseTimer !== null) timers.clearTimeout(pauseTimer);
      if (pollTimer !== null) timers.clearInterval(pollTimer);
      pauseTimer = null;
      pollTimer = null;
    },
    get state() { return state; },
  };
}

/**
 * `backend` offers timelineQuery; `query` is the timeline query (compared as JSON). Answers
 * {page, pending, error, loading, refresh, more, showPending, reset}.
 */
export function useTimeline(backend, query, { timers = globalThis, scrolledDown } = {}) {
  const [state, setState] = useState(EMPTY);
  const poll = useMemo(() => createTimelinePoll({
    request: (q) => backend.timelineQuery(q),
    apply: setState,
    timers,
    ...(scrolledDown ? { scrolledDown } : {}),
  }), [backend, timers]);
  const text = JSON.stringify(query);
  const latest = useRef(query);
  latest.current = query;
  useEffect(() => { poll.show(latest.current); }, [poll, text]);
  useEffect(() => () => poll.stop(), [poll]);
  const refresh = useCallback(() => poll.refresh(), [poll]);
  const more = useCallback(() => poll.more(), [poll]);
  const showPending = useCallback(() => poll.showPending(), [poll]);
  const reset = useCallback(() => poll.reset(), [poll]);
  return useMemo(() => ({ ...state, refresh, more, showPending, reset }), [state, refresh, more, showPending, reset]);
}
