// Draws only the rows of a long list that are in view, plus a margin. The list sits inside a
// scroller (an element, or the document when none is given); the hook watches that scroller and
// the window's size and answers what to draw (logic/virtual-rows.js). Scrolling within the drawn
// margin draws nothing new. A list that changes is planned while it renders, from where the list
// stood in view when last measured, so a sort, a search or a change of view is drawn and laid out
// once; the band is measured again after that frame has been painted.
import { useCallback, useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import { assignSlots, drawPlan, rowOffsets, visibleRange } from '../logic/virtual-rows.js';

export const DRAW_MARGIN_PX = 400;

/** The band of the list in view, in the list's own coordinates, and how far the scroller is scrolled. */
function bandInView(list, scroller) {
  const listTop = list.getBoundingClientRect().top;
  if (scroller) {
    const box = scroller.getBoundingClientRect();
    return { top: box.top - listTop, height: scroller.clientHeight || window.innerHeight, scrolled: scroller.scrollTop };
  }
  return { top: -listTop, height: window.innerHeight, scrolled: window.scrollY };
}

const sameRange = (a, b) => a.start === b.start && a.end === b.end;

// The band each keyed list was last measured in.
const lastBands = new Map();

/** `band` with its scroller back at the top, as a list drawn anew starts; null stays null. */
function atTop(band) {
  return band && { ...band, top: band.top - band.scrolled, scrolled: 0 };
}

/**
 * `heights`: the height of each row in order. `listRef`: the element holding the rows.
 * `scrollerRef`: the element that scrolls them, or null for the document. `keep`: row indices
 * to draw wherever they are (the focused row, so that focus is never lost by scrolling).
 * `topKey`: when it changes, the list is scrolled back to its top (a new search, order or view).
 */
export function useVirtualRows({ heights, listRef, scrollerRef = null, keep = [], margin = DRAW_MARGIN_PX, topKey = null, bandKey = null }) {
  // The rows drawn, for the list they were planned for (below); a list whose rows stand where the
  // drawn ones stood keeps their offsets.
  const shown = useRef(null);
  const offsets = useMemo(() => rowOffsets(heights, shown.current?.offsets ?? null), [heights]);
  // Where the list stood in view when last measured; null before the first measurement. A list
  // drawn again under the same `bandKey` (its page opened again) starts from where it last stood,
  // at its top.
  const band = useRef(atTop(lastBands.get(bandKey) ?? null));
  const topSeen = useRef(topKey);
  const toTop = useRef(false);
  const newView = topSeen.current !== topKey;
  if (newView) {
    topSeen.current = topKey;
    if (band.current && band.current.scrolled !== 0) {
      band.current = { ...band.current, top: band.current.top - band.current.scrolled, scrolled: 0 };
      toTop.current = true;
    }
  }
  // The first drawing of a list, and its drawing for a new search, order or view, hold only the
  // rows that can be in view, so what the user asked for lays out no more than it shows; the
  // margin follows once that frame has been painted. A list that changed under the same view (a
  // scan) keeps its margin.
  if (shown.current === null || shown.current.offsets !== offsets || newView || toTop.current) {
    const known = band.current ?? { top: 0, height: window.innerHeight };
    const range = visibleRange(offsets, known.top, known.height, shown.current === null || newView ? 0 : margin);
    shown.current = { offsets, range };
  }
  const [, redraw] = useState(0);

  const update = useCallback((force) => {
    const list = listRef.current;
    if (!list) return;
    const measured = bandInView(list, scrollerRef ? scrollerRef.current : null);
    band.current = measured;
    if (bandKey !== null) lastBands.set(bandKey, measured);
    const { offsets: table, range: drawn } = shown.current;
    // Within the drawn margin nothing needs drawing; past it, draw anew around the view.
    const tight = visibleRange(table, measured.top, measured.height, 0);
    const count = table.length - 1;
    const covered = tight.start >= drawn.start && tight.end <= drawn.end && drawn.end <= count;
    if (!force && covered) return;
    const next = visibleRange(table, measured.top, measured.height, margin);
    if (sameRange(next, drawn)) return;
    shown.current = { offsets: table, range: next };
    redraw((n) => n + 1);
  }, [listRef, scrollerRef, margin, bandKey]);

  // The first drawing is measured before it is painted, and drawn again only when its rows do not
  // cover the view; later lists are planned from the band.
  useLayoutEffect(() => update(false), []);

  // A new search, order or view starts at the top of the list.
  useLayoutEffect(() => {
    if (!toTop.current) return;
    toTop.current = false;
    const scroller = scrollerRef ? scrollerRef.current : null;
    if (scroller) scroller.scrollTop = 0;
    else window.scrollTo(window.scrollX, 0);
  }, [topKey]);

  // Once a list whose rows moved, or one drawn for a new search, order or view, has been painted,
  // its layout is known: measure again, in case something other than scrolling moved the list (a
  // banner above it, a scroll position the browser clamped), and draw the margin a list drawn anew
  // was drawn without. That waits for the frame after the list's own, so the list is on screen
  // before its margin is laid out. A list whose rows only changed their content (a scan of an idle
  // machine) asks for no frame.
  useLayoutEffect(() => {
    let timer = null;
    let frame = requestAnimationFrame(() => {
      frame = requestAnimationFrame(() => { timer = setTimeout(() => update(true), 0); });
    });
    return () => {
      cancelAnimationFrame(frame);
      if (timer !== null) clearTimeout(timer);
    };
  }, [offsets, topKey, update]);

  useLayoutEffect(() => {
    const scroller = scrollerRef ? scrollerRef.current : null;
    const target = scroller ?? window;
    const onScroll = () => update(false);
    const onResize = () => update(true);
    target.addEventListener('scroll', onScroll, { passive: true });
    window.addEventListener('resize', onResize);
    return () => {
      target.removeEventListener('scroll', onScroll);
      window.removeEventListener('resize', onResize);
    };
  }, [scrollerRef, update]);

  const keepKey = keep.join(',');
  const { range } = shown.current;
  const plan = useMemo(() => drawPlan(offsets, range, keep), [offsets, range, keepKey]);
  return plan;
}

/**
 * The key each drawn row is drawn under (logic/virtual-rows.js `assignSlots`): an entry that
 * stays in view keeps its elements, one newly in view is patched into elements another left.
 * `items[i].key` names row i; `kindOf(item)` tells rows of different components apart.
 */
export function useRowSlots(plan, items, kindOf) {
  const slots = useRef(new Map());
  const count = useRef(0);
  const rows = [];
  for (const run of plan.runs) {
    for (let index = run.start; index < run.end; index += 1) rows.push([items[index].key, kindOf(items[index])]);
  }
  slots.current = assignSlots(slots.current, rows, (kind) => {
    count.current += 1;
    return `${kind}:${count.current}`;
  });
  return (key) => slots.current.get(key)[1];
}
