// Counts drawings of a component, for tests that hold the page to "a poll that changes nothing
// draws nothing". Counting happens only where a test has put `__kvRenderCounts` on the global
// object before the page loads; otherwise this does nothing.
export function countRender(name) {
  const counts = globalThis.__kvRenderCounts;
  if (counts && typeof counts === 'object') counts[name] = (counts[name] ?? 0) + 1;
}
