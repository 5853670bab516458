// Which page-wide shortcut a key press means: Cmd or Ctrl with K, R, F or comma, and Esc.

export function shortcutFor(event) {
  if (event.key === 'Escape') return 'escape';
  if (!(event.metaKey || event.ctrlKey) || event.altKey) return null;
  const key = String(event.key).toLowerCase();
  if (key === 'k') return 'palette';
  if (key === 'r') return 'refresh';
  if (key === 'f') return 'search';
  if (key === ',') return 'settings';
  return null;
}
