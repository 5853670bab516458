import { test } from 'node:test';
import assert from 'node:assert/strict';
import { clockText } from '../src/logic/format.js';

test('the clock is two-digit 24-hour time, and one formatter serves every call with the same locale', () => {
  const Original = Intl.DateTimeFormat;
  let made = 0;
  Intl.DateTimeFormat = function DateTimeFormat(...args) {
    made += 1;
    return new Original(...args);
  };
  try {
    const times = [new Date(2026, 0, 2, 3, 4, 5), new Date(2026, 0, 2, 14, 5, 9), new Date(2026, 0, 2, 0, 0, 0)];
    assert.deepEqual(times.map((time) => clockText(time, 'en-US')), ['03:04:05', '14:05:09', '00:00:00']);
    assert.deepEqual(times.map((time) => clockText(time, 'en-US')), ['03:04:05', '14:05:09', '00:00:00']);
    assert.equal(made, 1);
  } finally {
    Intl.DateTimeFormat = Original;
  }
});
