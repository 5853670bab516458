// Draws only the rows of a long list that are in view, plus a margin. The list sits inside a
// scroller (an element, or the document when none is given); the hook watches that scroller and
// the window's size and answers what to draw (logic/virtual-rows.js). Scrolling within the drawn
// margin draws nothing new; a list that changes is planned again before it is painted.
import { useCallback, useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import { drawPlan, rowOffsets, visibleRange } from '../logic/virtual-rows.js';

export const DRAW_MARGIN_PX = 400;

/** The band of the list in view, in the list's own coordinates. */
function bandInView(list, scroller) {
  const listTop = list.getBoundingClientRect().top;
  if (scroller) {
    const box = scroller.getBoundingClientRect();
    return { top: box.top - listTop, height: scroller.clientHeight || window.innerHeight };
  }
  return { top: -listTop, height: window.innerHeight };
}

/**
 * `heights`: the height of each row in order. `listRef`: the element holding the rows.
 * `scrollerRef`: the element that scrolls them, or null for the document. `keep`: row indices
 * to draw wherever they are (the focused row, so that focus is never lost by scrolling).
 */
export function useVirtualRows({ heights, listRef, scrollerRef = null, keep = [], margin = DRAW_MARGIN_PX }) {
  const offsets = useMemo(() => rowOffsets(heights), [heights]);
  const [range, setRange] = useState(() => visibleRange(offsets, 0, window.innerHeight, margin));
  const current = useRef(range);
  current.current = range;
  const latest = useRef(offsets);
  latest.current = offsets;

  const update = useCallback((force) => {
    const list = listRef.current;
    if (!list) return;
    const band = bandInView(list, scrollerRef ? scrollerRef.current : null);
    const table = latest.current;
    const shown = current.current;
    // Within the drawn margin nothing needs drawing; past it, draw anew around the view.
    const tight = visibleRange(table, band.top, band.height, 0);
    const count = table.length - 1;
    const covered = tight.start >= shown.start && tight.end <= shown.end && shown.end <= count;
    if (!force && covered) return;
    const next = visibleRange(table, band.top, band.height, margin);
    if (next.start !== shown.start || next.end !== shown.end) setRange(next);
  }, [listRef, scrollerRef, margin]);

  // A new list (a scan that changed it, a search, a sort) is planned before it is painted.
  useLayoutEffect(() => update(true), [offsets, update]);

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
  const plan = useMemo(() => drawPlan(offsets, range, keep), [offsets, range, keepKey]);
  return plan;
}
