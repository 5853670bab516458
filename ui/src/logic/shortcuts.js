// Which page-wide shortcut a key press means: Cmd or Ctrl with K, R, F or comma, and Esc; and Cmd
// or Ctrl with A, which selects all only inside a text field (the frame is not a document).

export function shortcutFor(event) {
  if (event.key === 'Escape') return 'escape';
  if (!(event.metaKey || event.ctrlKey) || event.altKey) return null;
  const key = String(event.key).toLowerCase();
  if (key === 'k') return 'palette';
  if (key === 'r') return 'refresh';
  if (key === 'f') return 'search';
  if (key === ',') return 'settings';
  if (key === 'a') return 'select-all';
  return null;
}

/** Whether a key press goes to something that edits text (where Cmd/Ctrl+A keeps its meaning). */
export function editsText(target) {
  if (!target || typeof target !== 'object') return false;
  const tag = String(target.tagName ?? '').toLowerCase();
  return tag === 'input' || tag === 'textarea' || target.isContentEditable === true;
}
