// Which rows of a long list are drawn: those in view plus a margin, and any row that must stay in
// the document (the one holding keyboard focus). Pure arithmetic over row heights; the component
// that scrolls measures, this decides.

/**
 * The top of every row and the total height: offsets[i] is where row i starts. `previous` (the
 * offsets of the list drawn before) is answered itself when the rows stand where they stood, so a
 * list whose rows changed only their content is not laid out as a new one.
 */
export function rowOffsets(heights, previous = null) {
  const offsets = new Float64Array(heights.length + 1);
  for (let i = 0; i < heights.length; i += 1) offsets[i + 1] = offsets[i] + heights[i];
  if (previous && previous.length === offsets.length && offsets.every((top, i) => top === previous[i])) return previous;
  return offsets;
}

/** The first row whose bottom lies below `y` (0 when y is above the list, the count when below). */
function rowAt(offsets, y) {
  let low = 0;
  let high = offsets.length - 1; // the row count
  while (low < high) {
    const mid = (low + high) >> 1;
    if (offsets[mid + 1] <= y) low = mid + 1;
    else high = mid;
  }
  return low;
}

/**
 * The rows [start, end) that meet the band from `top` to `top + height` widened by `margin` on
 * both sides, all in the list's own coordinates. A band past the end is pulled back, so a list
 * that shrank under a scrolled view still draws its last rows.
 */
export function visibleRange(offsets, top, height, margin) {
  const count = offsets.length - 1;
  if (count === 0) return { start: 0, end: 0 };
  const total = offsets[count];
  const from = Math.max(0, Math.min(top, total - height));
  const start = rowAt(offsets, from - margin);
  const end = Math.min(count, rowAt(offsets, from + height + margin) + 1);
  return { start, end };
}

/**
 * What to draw: runs of consecutive rows, each with the empty height before it, and the empty
 * height after the last run. `keep` lists rows drawn whatever the range (out-of-range indices are
 * ignored).
 */
export function drawPlan(offsets, range, keep = []) {
  const count = offsets.length - 1;
  range = { start: Math.min(range.start, count), end: Math.min(range.end, count) };
  const runs = [];
  const extra = keep.filter((index) => index >= 0 && index < count && (index < range.start || index >= range.end));
  const pieces = [...extra.map((index) => [index, index + 1]), ...(range.end > range.start ? [[range.start, range.end]] : [])]
    .sort((a, b) => a[0] - b[0]);
  let at = 0;
  for (const [start, end] of pieces) {
    if (runs.length && start <= runs[runs.length - 1].end) {
      const last = runs[runs.length - 1];
      last.end = Math.max(last.end, end);
    } else {
      runs.push({ gap: offsets[start] - offsets[at], start, end });
    }
    at = runs[runs.length - 1].end;
  }
  return { runs, after: offsets[count] - offsets[at] };
}

/**
 * Which drawn element each drawn row takes, so that a sort, a scroll or a change of view patches
 * the elements it has instead of building new ones. A row drawn before keeps its element (its
 * focus and hover stay with it); a row newly drawn takes one that a row of the same kind has
 * left, in the order they stood, else a new one. `previous` is the answer of the last call;
 * `rows` lists [key, kind] in drawing order; `fresh()` names a new element. Answers a Map from
 * row key to [kind, element name], in drawing order.
 */
export function assignSlots(previous, rows, fresh) {
  const drawn = new Set(rows.map(([key]) => key));
  const left = new Map();
  for (const [key, [kind, slot]] of previous) {
    if (drawn.has(key)) continue;
    if (!left.has(kind)) left.set(kind, []);
    left.get(kind).push(slot);
  }
  const next = new Map();
  for (const [key, kind] of rows) {
    const kept = previous.get(key);
    if (kept && kept[0] === kind) {
      next.set(key, kept);
      continue;
    }
    const slot = left.get(kind)?.shift() ?? fresh(kind);
    next.set(key, [kind, slot]);
  }
  return next;
}
