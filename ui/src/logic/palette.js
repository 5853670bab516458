// The command palette's results for a query: ports and quick actions, then the ports search.
// (Recoverable commands and project actions join with their own stores.)
import { portSearchFilter } from './ports.js';

export const QUICK_ACTIONS = [
  { name: 'Show projects', page: 'Projects', icon: 'folder' },
  { name: 'Open Conflict Autopilot', page: 'Conflict Autopilot', icon: 'radar' },
  { name: 'Refresh ports', refresh: true, shortcut: 'R', icon: 'refresh' },
  { name: 'Show favorites', page: 'Favorites', icon: 'star' },
  { name: 'Open settings', page: 'Settings', shortcut: ',', icon: 'settings' },
  { name: 'Check port', page: 'Check Port', icon: 'checkCircle' },
  { name: 'View history', page: 'History', icon: 'history' },
];

/** The query without a leading "find port " or "find process ", in any letter case. */
export function stripFind(query) {
  return query.replace(/^find (port|process) /i, '');
}

export function paletteResults(query, entries, modifier = '⌘') {
  const results = [];
  const hasQuery = query !== '';
  const lower = query.toLowerCase();
  if (hasQuery) {
    for (const entry of portSearchFilter(entries, stripFind(query), 'All', true).slice(0, 5)) {
      results.push({
        kind: 'port',
        icon: 'ports',
        name: `${entry.port}  ·  ${entry.project?.name ?? entry.process} · ${entry.serviceName ?? entry.process}`,
        shortcut: entry.protocol,
        entry,
      });
    }
  }
  for (const action of QUICK_ACTIONS) {
    if (hasQuery && !action.name.toLowerCase().includes(lower)) continue;
    results.push({
      kind: 'quick',
      icon: action.icon,
      name: action.name,
      shortcut: action.shortcut ? `${modifier} ${action.shortcut}` : null,
      action,
    });
  }
  if (hasQuery) {
    results.push({ kind: 'search', icon: 'search', name: `Search ports for “${query}”`, shortcut: '↵', search: stripFind(query) });
  }
  return results;
}

export function moveSelection(index, count, delta) {
  if (count === 0) return 0;
  return Math.max(0, Math.min(count - 1, index + delta));
}
