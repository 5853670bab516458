// What the Processes, Overview and Check Port screens derive from the monitor's list.

/** Group key of the Processes view: the pid as text, else the entry's own id. */
export function processGroupKey(entry) {
  return entry.pid != null ? String(entry.pid) : entry.id;
}

/** Groups in the order of their first entry; rows keep their order within a group. */
export function groupByProcess(shown) {
  const groups = new Map();
  for (const entry of shown) {
    const key = processGroupKey(entry);
    if (!groups.has(key)) groups.set(key, []);
    groups.get(key).push(entry);
  }
  return [...groups.values()].flat();
}

export function recentlyStarted(entries, limit = 5) {
  return entries
    .filter((entry) => entry.startedAt)
    .map((entry, index) => ({ entry, index }))
    .sort((a, b) => b.entry.startedAt - a.entry.startedAt || a.index - b.index)
    .slice(0, limit)
    .map(({ entry }) => entry);
}

export function watchedPorts(favorites, entries, limit = 7) {
  return favorites.slice(0, limit).map((port) => ({ port, entry: entries.find((entry) => entry.port === port) ?? null }));
}

export function entriesOnPort(entries, port) {
  return entries.filter((entry) => entry.port === port);
}

/** The process drawer's entry: the newest copy of the selected one by id, else the last copy. */
export function followedEntry(selected, entries) {
  if (!selected) return null;
  return entries.find((entry) => entry.id === selected.id) ?? selected;
}

/**
 * Before any scan has answered a list has nothing to say about the machine: "scanning" while the
 * first scan runs, "failed" after it failed; null once a scan has succeeded. `monitor` is the
 * monitor store ({scanned, error}).
 */
export function waitingState(monitor) {
  if (monitor.scanned) return null;
  return monitor.error !== null ? 'failed' : 'scanning';
}
