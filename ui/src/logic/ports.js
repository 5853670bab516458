// Pure functions over port entries: address texts, the port parser, scopes, search, sort,
// service kinds, uptime texts and the statistics of the ports screen.

export const SCOPES = ['All', 'TCP', 'UDP', 'Listening', 'Localhost', 'External', 'System', 'User'];
export const POPOVER_SCOPES = [
  ['All', 'All connections'],
  ['Listening', 'Listening'],
  ['Localhost', 'Localhost'],
  ['External', 'External'],
  ['System', 'System'],
  ['User', 'User'],
];
export const SORT_KEYS = ['port', 'process', 'pid', 'protocol', 'startedAt'];
const DEV_PORTS = new Set([3000, 3001, 4000, 4200, 5000, 5173, 5174, 8000, 8080, 8888]);

export function isLoopback(address) {
  return address === '::1' || address === 'localhost' || String(address).startsWith('127.');
}

export function addressDisplay(address) {
  if (isLoopback(address)) return 'localhost';
  if (address === '0.0.0.0' || address === '::') return 'All interfaces';
  return address;
}

export function addressWithPort(entry) {
  const address = entry.address.includes(':') ? `[${entry.address}]` : entry.address;
  return `${address}:${entry.port}`;
}

export function isDevPort(entry) {
  return entry.protocol === 'TCP' && DEV_PORTS.has(entry.port);
}

/** "5173", " :5173 ", "05173" give 5173; anything else (0, 65536, letters, six digits) gives null. */
export function parsePortText(text) {
  let rest = String(text ?? '').trim();
  if (rest.startsWith(':')) rest = rest.slice(1);
  if (!/^[0-9]{1,5}$/.test(rest)) return null;
  const port = Number(rest);
  return port >= 1 && port <= 65535 ? port : null;
}

export function scopeKeeps(scope, entry) {
  switch (scope) {
    case 'TCP':
    case 'Listening':
      return entry.protocol === 'TCP';
    case 'UDP':
      return entry.protocol === 'UDP';
    case 'Localhost':
      return isLoopback(entry.address);
    case 'External':
      return !isLoopback(entry.address);
    case 'System':
      return entry.system === true;
    case 'User':
      return entry.system !== true;
    default:
      return true;
  }
}

export function projectSearchText(project) {
  if (!project) return '';
  const repository = project.repository
    ? `${project.repository.owner ?? ''}/${project.repository.repository ?? ''}`
    : '/';
  return [
    project.name ?? '',
    project.rootPath ?? '',
    project.displayPath ?? '',
    repository,
    project.projectType ?? '',
    (project.frameworks ?? []).join(' '),
  ]
    .join(' ')
    .toLowerCase();
}

function entrySearchText(entry) {
  return [
    String(entry.port),
    entry.pid == null ? '' : String(entry.pid),
    entry.process ?? '',
    entry.address ?? '',
    addressDisplay(entry.address ?? ''),
    (entry.command ?? []).join(' '),
    projectSearchText(entry.project),
    entry.serviceName ?? '',
  ]
    .join(' ')
    .toLowerCase();
}

export function portSearchFilter(entries, query, scope, showSystem) {
  const q = String(query ?? '').trim().toLowerCase();
  const exactPort = q.startsWith(':') ? parsePortText(q) : null;
  return entries.filter((entry) => {
    if (!showSystem && entry.system) return false;
    if (!scopeKeeps(scope, entry)) return false;
    if (exactPort !== null) return entry.port === exactPort;
    if (q === '') return true;
    return entrySearchText(entry).includes(q);
  });
}

function sortValue(entry, key) {
  switch (key) {
    case 'process':
      return entry.project?.name ?? entry.serviceName ?? entry.process ?? '';
    case 'pid':
      return entry.pid ?? 0;
    case 'protocol':
      return entry.protocol ?? '';
    case 'startedAt':
      return entry.startedAt ?? 0;
    default:
      return entry.port ?? 0;
  }
}

const collator = new Intl.Collator();

/** Stable sort; texts by locale order, numbers by difference; ties fall back to ascending ids. */
export function sortEntries(entries, key, ascending) {
  return entries
    .map((entry, index) => ({ entry, index, value: sortValue(entry, key) }))
    .sort((a, b) => {
      let order;
      if (typeof a.value === 'string' && typeof b.value === 'string') order = collator.compare(a.value, b.value);
      else order = Number(a.value) - Number(b.value);
      if (!ascending) order = -order;
      if (order === 0 || Number.isNaN(order)) order = collator.compare(a.entry.id, b.entry.id);
      return order || a.index - b.index;
    })
    .map(({ entry }) => entry);
}

/** The sort after a click on a column head: the current key flips, UPTIME starts newest first. */
export function nextSort(current, ascending, key) {
  if (current === key) return { sort: key, ascending: !ascending };
  return { sort: key, ascending: key !== 'startedAt' };
}

const SERVICE_RULES = [
  [(text) => text.includes('vite'), { kind: 'vite', label: 'Vite dev server', icon: 'zap', color: 'purple' }],
  [(text) => text.includes('next'), { kind: 'next', label: 'Next.js application', icon: 'next', color: 'white' }],
  [(text) => text.includes('postgres'), { kind: 'postgres', label: 'PostgreSQL database', icon: 'database', color: 'blue' }],
  [(text) => text.includes('redis'), { kind: 'redis', label: 'Redis cache', icon: 'layers', color: 'red' }],
  [(text) => text.includes('mongo'), { kind: 'mongo', label: 'MongoDB database', icon: 'leaf', color: 'green' }],
  [(text) => text.includes('python'), { kind: 'python', label: 'Python service', icon: 'python', color: 'yellow' }],
  [(text) => text.includes('docker'), { kind: 'docker', label: 'Docker service', icon: 'box', color: 'blue' }],
  [(text) => text.includes('node'), { kind: 'node', label: 'Node.js application', icon: 'hexagon', color: 'green' }],
  [(text) => text.includes('rust') || text.includes('cargo'), { kind: 'rust', label: 'Rust application', icon: 'server', color: 'orange' }],
];
const SYSTEM_KIND = { kind: 'system', label: 'System service', icon: 'settings', color: 'gray' };
const LOCAL_KIND = { kind: 'local', label: 'Local service', icon: 'terminal', color: 'gray' };

export function serviceKind(entry) {
  const text = `${entry.process ?? ''} ${(entry.command ?? []).join(' ')}`.toLowerCase();
  for (const [matches, kind] of SERVICE_RULES) if (matches(text)) return kind;
  return entry.system ? SYSTEM_KIND : LOCAL_KIND;
}

/** "—" without a start; else 42s, 5m, 3h 12m or 2d 4h, every quotient truncated. */
export function uptimeText(startedAt, nowSeconds = Date.now() / 1000) {
  if (!startedAt) return '—';
  const age = Math.max(0, Math.floor(nowSeconds - startedAt));
  if (age < 60) return `${age}s`;
  if (age < 3600) return `${Math.floor(age / 60)}m`;
  if (age < 86400) return `${Math.floor(age / 3600)}h ${Math.floor((age % 3600) / 60)}m`;
  return `${Math.floor(age / 86400)}d ${Math.floor((age % 86400) / 3600)}h`;
}

/** The first moment (seconds) after `nowSeconds` at which uptimeText of this start shows another text. */
export function uptimeChangesAt(startedAt, nowSeconds) {
  const age = Math.max(0, Math.floor(nowSeconds - startedAt));
  const step = age < 60 ? 1 : age < 86400 ? 60 : 3600;
  return startedAt + (Math.floor(age / step) + 1) * step;
}

export function projectPorts(entries, rootPath) {
  return entries.filter((entry) => entry.project?.rootPath === rootPath && entry.project?.confidence !== 'LOW');
}

export function distinctProcesses(entries) {
  const byIdentity = new Map();
  for (const entry of entries) {
    const key = `${entry.pid ?? ''}:${entry.startedAt ?? ''}`;
    byIdentity.set(key, entry); // a Map keeps the position of the first insertion
  }
  return [...byIdentity.values()];
}

/** The free port named by the search text: a valid port that no entry of the whole list uses. */
export function freePort(entries, query) {
  const port = parsePortText(query);
  if (port === null) return null;
  return entries.some((entry) => entry.port === port) ? null : port;
}

export function padCount(value) {
  return String(value).padStart(2, '0');
}

export function portStats(entries) {
  const userPids = new Set();
  let tcp = 0;
  let udp = 0;
  for (const entry of entries) {
    if (!entry.system && entry.pid != null) userPids.add(entry.pid);
    if (entry.protocol === 'TCP') tcp += 1;
    else if (entry.protocol === 'UDP') udp += 1;
  }
  return { active: entries.length, userProcesses: userPids.size, tcp, udp };
}

export function protocolCounts(entries) {
  const { active, tcp, udp } = portStats(entries);
  return { All: active, TCP: tcp, UDP: udp };
}
