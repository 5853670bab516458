import { test } from 'node:test';
import assert from 'node:assert/strict';
import { assignSlots, drawPlan, rowOffsets, visibleRange } from '../src/logic/virtual-rows.js';

const rows = (count, height = 49) => rowOffsets(Array.from({ length: count }, () => height));

test('the rows in view plus the margin, at the top, in the middle, past the end and for short lists', () => {
  const cases = [
    // count, top, height, margin, expected [start, end)
    [500, 0, 490, 0, [0, 11]],
    [500, 0, 490, 98, [0, 13]],
    [500, 4900, 490, 98, [98, 113]],
    [500, 4925, 490, 0, [100, 111]], // a row cut at the top still counts
    [500, 1e9, 490, 0, [490, 500]], // scrolled past a list that shrank: its last rows
    [3, 0, 490, 400, [0, 3]],
    [0, 0, 490, 400, [0, 0]],
  ];
  for (const [count, top, height, margin, [start, end]] of cases) {
    assert.deepEqual(visibleRange(rows(count), top, height, margin), { start, end }, `${count} rows at ${top}`);
  }
});

test('mixed heights: group headers and rows', () => {
  const offsets = rowOffsets([38, 49, 49, 38, 49]);
  assert.deepEqual([...offsets], [0, 38, 87, 136, 174, 223]);
  assert.deepEqual(visibleRange(offsets, 90, 50, 0), { start: 2, end: 4 });
});

test('the offsets of a list drawn before are kept while its rows stand where they stood', () => {
  const before = rowOffsets([38, 49, 49]);
  assert.equal(rowOffsets([38, 49, 49], before), before);
  for (const heights of [[38, 49], [38, 49, 49, 49], [49, 38, 49], [38, 49, 50]]) {
    const after = rowOffsets(heights, before);
    assert.notEqual(after, before, `heights ${heights}`);
    assert.equal(after[heights.length], heights.reduce((sum, h) => sum + h, 0));
  }
});

test('the draw plan: gaps stand in for the rows not drawn; a kept row far away is drawn where it belongs', () => {
  const offsets = rows(100);
  assert.deepEqual(drawPlan(offsets, { start: 10, end: 20 }), { runs: [{ gap: 490, start: 10, end: 20 }], after: 80 * 49 });
  assert.deepEqual(drawPlan(offsets, { start: 10, end: 20 }, [2]), {
    runs: [{ gap: 98, start: 2, end: 3 }, { gap: 7 * 49, start: 10, end: 20 }],
    after: 80 * 49,
  });
  assert.deepEqual(drawPlan(offsets, { start: 10, end: 20 }, [15, 20, 500]).runs, [{ gap: 490, start: 10, end: 21 }]);
  // A range left over from a longer list draws what there is.
  assert.deepEqual(drawPlan(rows(3), { start: 0, end: 40 }), { runs: [{ gap: 0, start: 0, end: 3 }], after: 0 });
});

test('drawn rows keep their elements; rows newly drawn take those others left, of their own kind, else new ones', () => {
  let made = 0;
  const fresh = (kind) => `${kind}${(made += 1)}`;
  const slots = (map) => Object.fromEntries([...map].map(([key, [, slot]]) => [key, slot]));
  const first = assignSlots(new Map(), [['a', 'row'], ['b', 'row'], ['g1', 'group'], ['c', 'row']], fresh);
  assert.deepEqual(slots(first), { a: 'row1', b: 'row2', g1: 'group3', c: 'row4' });
  const cases = [
    // A sort: b stays, a and c leave, x and y take their elements in the order they stood.
    [[['x', 'row'], ['b', 'row'], ['y', 'row']], { x: 'row1', b: 'row2', y: 'row4' }],
    // A group header never takes a row's element; a header with nothing left gets a new one.
    [[['g2', 'group'], ['g3', 'group'], ['a', 'row']], { g2: 'group3', g3: 'group5', a: 'row1' }],
    // More rows than before: the left elements first, then new ones.
    [[['p', 'row'], ['q', 'row'], ['r', 'row'], ['s', 'row']], { p: 'row1', q: 'row2', r: 'row4', s: 'row5' }],
    [[], {}],
  ];
  for (const [rows, expected] of cases) {
    made = 4;
    const next = assignSlots(first, rows, fresh);
    assert.deepEqual(slots(next), expected, JSON.stringify(rows));
    assert.equal(new Set(Object.values(slots(next))).size, rows.length, 'no element is drawn twice');
  }
});
