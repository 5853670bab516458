// Pure rules of command recovery as the page shows it: the review rule, a launch context's
// running entry, the names, times and labels of recorded commands, the Recently run strip, the
// run-history query, pinning, the Favorites cards and the palette's command results.

import { localDateTime } from './format.js';

export const SOURCE_LABELS = {
  shell_observed: 'Observed from terminal',
  parent_process: 'Recovered from parent process',
  process_inspection: 'Recovered from process metadata',
  user_defined: 'Project recovery command',
};

export const RUN_STATE_LABELS = {
  RUNNING: 'Currently running',
  COMPLETED: 'Completed',
  FAILED: 'Failed',
  STOPPED: 'Stopped',
  UNVERIFIED: 'Unverified',
};

export const MASKED_VALUE = '••••••••';
export const NOT_SAVED = 'The original command was not saved for this timeline item.';
export const NO_HISTORY_REPLY = 'Run history database did not return a response.';
export const CONFIRMATION_REQUIRED = 'Confirmation required:';
export const SHELL_INTEGRATION_HINT =
  'Original launch command could not be determined. Enable shell integration in Conflict Autopilot to capture future launches.';
export const PROFILE_SAVED = 'Recovery command saved. The port list will update on its next scan.';

/**
 * The arguments after "cargo" that run a desktop app in development without review. The
 * backend's launcher rule (capture/launchers.cpp, `supported`) accepts the same pair; a test on
 * each side keeps them equal.
 */
export const CARGO_DEV_PAIR = ['tauri', 'dev'];
const LAUNCHER_SCRIPTS = ['npm-cli.js', 'pnpm.cjs', 'yarn.js', 'yarn.cjs'];
const PACKAGE_RUNNERS = new Set(['npm', 'pnpm', 'yarn', 'bun']);

/** A failure the page raises itself reads "Error: …"; the backend's texts are shown as they came. */
export const ownFailure = (message) => `Error: ${message}`;

export const sourceLabel = (source) => SOURCE_LABELS[source] ?? '';
export const runStateLabel = (state) => RUN_STATE_LABELS[state] ?? '';

/** The last non-empty component of a path split at "/" and backslash, else null. */
export function lastComponent(path) {
  if (typeof path !== 'string') return null;
  const parts = path.split(/[/\\]/).filter((part) => part !== '');
  return parts.length ? parts[parts.length - 1] : null;
}

/** Whether a launch context needs the user's confirmation before it runs again. */
export function needsReview(context) {
  if (!context) return true;
  if (context.recoveryConfidence === 'inferred') return true;
  if (context.source === 'user_defined') return false;
  const name = lastComponent(context.executable ?? '') ?? '';
  const args = Array.isArray(context.args) ? context.args : [];
  if (PACKAGE_RUNNERS.has(name)) return args.length === 0;
  if (name === 'cargo') {
    if (args[0] === 'run') return false;
    return !(args[0] === CARGO_DEV_PAIR[0] && args[1] === CARGO_DEV_PAIR[1]);
  }
  if (name.startsWith('python')) return args.length === 0;
  if (name === 'node' || name === 'nodejs') {
    const first = typeof args[0] === 'string' ? args[0] : '';
    return !LAUNCHER_SCRIPTS.some((script) => first.endsWith(script));
  }
  return true;
}

/** Whether a rejection is the backend asking for the review the page skipped. */
export const asksConfirmation = (text) => typeof text === 'string' && text.startsWith(CONFIRMATION_REQUIRED);

/** The first scanned entry launched by this context (by id, else by its fingerprint), or null. */
export function runningEntry(context, entries) {
  if (!context) return null;
  const fingerprint = context.fingerprint || null;
  return entries.find((entry) => entry.launch && (entry.launch.id === context.id || (fingerprint !== null && entry.launch.fingerprint === fingerprint))) ?? null;
}

/** Whether an entry may be restarted from a command's card: restartable, not protected, with a pid. */
export const restartOffered = (entry) => entry !== null && entry.restartable === true && !entry.protected && entry.pid != null;

/** Run History's name of a command: project name, project folder, process name. */
export function commandName(command) {
  return command.latestRun?.projectName || lastComponent(command.launchContext?.projectId) || command.latestRun?.processName || 'Recovered command';
}

/** Favorites' name of a command: project name, process name, project folder. */
export function favoriteCommandName(command) {
  return command.latestRun?.projectName || command.latestRun?.processName || lastComponent(command.launchContext?.projectId) || 'Recovered command';
}

/** The key a command is drawn and reconciled under: unique on a page even when fingerprints repeat. */
export const commandKey = (command) => `${command.launchContext?.fingerprint ?? ''}\n${command.launchContext?.id ?? ''}`;

const nowSeconds = (now) => Math.floor(now / 1000);

/** "just now", "5m ago", "3h ago", "Yesterday" (or "yesterday"), else a short month and day. */
export function relativeTime(startedAt, now = Date.now(), { lowerYesterday = false, locale } = {}) {
  const seconds = Math.max(0, nowSeconds(now) - (startedAt ?? 0));
  if (seconds < 60) return 'just now';
  if (seconds < 3600) return `${Math.floor(seconds / 60)}m ago`;
  if (seconds < 86400) return `${Math.floor(seconds / 3600)}h ago`;
  if (seconds < 172800) return lowerYesterday ? 'yesterday' : 'Yesterday';
  return new Date(startedAt * 1000).toLocaleDateString(locale, { month: 'short', day: 'numeric' });
}

/** How long a run lasted (until now while it runs): "30s", "12m", "1h 2m". */
export function durationText(run, now = Date.now()) {
  const end = run.endedAt ?? nowSeconds(now);
  const seconds = Math.max(0, end - (run.startedAt ?? 0));
  if (seconds < 60) return `${seconds}s`;
  if (seconds < 3600) return `${Math.floor(seconds / 60)}m`;
  return `${Math.floor(seconds / 3600)}h ${Math.floor((seconds % 3600) / 60)}m`;
}

export const dateTimeText = localDateTime;

const TOOL_DIRECTORIES = new Set(['.nvm', 'node_modules', '.cache', '.next', '_npx', '.rustup']);

/** Up to three commands to pick up again: recoverable stopped ones first, then failed, then running. */
export function recentlyRun(commands) {
  const rank = (command) => {
    if (command.active) return 2;
    return command.latestRun?.state === 'FAILED' ? 1 : 0;
  };
  return commands
    .filter((command) => {
      const context = command.launchContext ?? {};
      const place = context.projectId ?? context.workingDirectory ?? '';
      if (String(place).split(/[/\\]/).some((part) => TOOL_DIRECTORIES.has(part))) return false;
      return command.active ? context.projectId != null : context.recoverable === true;
    })
    .map((command, index) => ({ command, index }))
    .sort((a, b) => rank(a.command) - rank(b.command)
      || (a.command.launchContext.projectId != null ? 0 : 1) - (b.command.launchContext.projectId != null ? 0 : 1)
      || (b.command.latestRun?.startedAt ?? 0) - (a.command.latestRun?.startedAt ?? 0)
      || a.index - b.index)
    .slice(0, 3)
    .map(({ command }) => command);
}

export const OUTCOMES = [['', 'All outcomes'], ['RUNNING', 'Running'], ['COMPLETED', 'Completed'], ['FAILED', 'Failed'], ['STOPPED', 'Stopped']];
export const RANGES = [['today', 'Today'], ['86400', '24 hours'], ['604800', '7 days'], ['2592000', '30 days'], ['all', 'All retained history']];
export const DEFAULT_RANGE = '2592000';
export const HISTORY_LIMIT = 500;

/** The earliest start a range keeps, in seconds, taken against `now` (ms); null for all of history. */
export function rangeSince(range, now = Date.now()) {
  if (range === 'all') return null;
  if (range === 'today') {
    const midnight = new Date(now);
    midnight.setHours(0, 0, 0, 0);
    return Math.floor(midnight.getTime() / 1000);
  }
  const seconds = Number(range);
  return Number.isFinite(seconds) ? Math.max(0, nowSeconds(now) - seconds) : null;
}

/** A run-history query from what the screen holds; empty values are left out. */
export function historyQuery({ search = '', state = '', range = 'all', limit }, now = Date.now()) {
  const query = {};
  if (search !== '') query.search = search;
  if (state !== '') query.state = state;
  const since = rangeSince(range, now);
  if (since !== null) query.since = since;
  if (limit !== undefined) query.limit = limit;
  return query;
}

/** The watched port a command can be pinned to (its first typical port that is watched), or null. */
export function pinPort(command, favorites) {
  return (command.typicalPorts ?? []).find((port) => favorites.includes(port)) ?? null;
}

export const pinnedText = (port, pinned) => (pinned ? `Pinned default command for :${port}.` : `Unpinned command from :${port}.`);
export const portsText = (ports) => ports.map((port) => `:${port}`).join(', ');

/** Each watched port with its owner, its commands, the pinned one and the one shown. */
export function favoriteCards(favorites, entries, commands) {
  return favorites.map((port) => {
    const owner = entries.find((entry) => entry.port === port) ?? null;
    const own = commands.filter((command) => (command.typicalPorts ?? []).includes(port));
    const pinned = own.find((command) => (command.pinnedPorts ?? []).includes(port)) ?? null;
    return { port, owner, commands: own, pinned, shown: pinned ?? own[0] ?? null };
  });
}

export const PALETTE_COMMANDS = 12;

/** The scanned entry that shows an active command, for the palette's Open. */
export function openEntry(command, entries) {
  if (!command.active) return null;
  const context = command.launchContext;
  return entries.find((entry) => entry.launch?.id === context.id || (context.projectId != null && entry.project?.rootPath === context.projectId)) ?? null;
}

/** The palette's recorded commands for a query: recoverable, needing no review, 12 at most. */
export function paletteCommands(query, commands, favorites, entries) {
  const words = query.toLowerCase().split(/\s+/).filter(Boolean);
  if (words.length === 0) return [];
  const watched = new Set(favorites);
  const rank = (command) => {
    if ((command.pinnedPorts ?? []).some((port) => watched.has(port))) return 2;
    return (command.typicalPorts ?? []).some((port) => watched.has(port)) ? 1 : 0;
  };
  return commands
    .filter((command) => {
      const context = command.launchContext;
      if (!context?.recoverable || needsReview(context)) return false;
      const text = `${command.latestRun?.projectName ?? ''} ${context.command} ${context.workingDirectory}`.toLowerCase();
      return words.every((word) => text.includes(word));
    })
    .map((command, index) => ({ command, index, rank: rank(command) }))
    .sort((a, b) => b.rank - a.rank || (b.command.latestRun?.startedAt ?? 0) - (a.command.latestRun?.startedAt ?? 0) || a.index - b.index)
    .slice(0, PALETTE_COMMANDS)
    .map(({ command }) => {
      const entry = openEntry(command, entries);
      const who = command.latestRun?.projectName || command.latestRun?.processName || 'command';
      return {
        kind: 'command',
        icon: entry ? 'arrowRight' : 'play',
        name: `${entry ? 'Open' : 'Run'} ${who} — ${command.launchContext.command}`,
        shortcut: (command.typicalPorts ?? []).map((port) => `:${port}`).join(' ') || null,
        command,
        entry,
      };
    });
}

/** The launch section's footnotes for an entry's context. */
export function launchFootnotes(entry) {
  const context = entry.launch;
  const notes = [];
  if (context.source === 'parent_process' || context.source === 'process_inspection') notes.push('This may not exactly match the original command.');
  if (context.kind === 'shell_command') notes.push(`Runs with ${context.shell}. Shell startup aliases and functions are not reconstructed.`);
  if (!entry.restartable && context.reason) notes.push(context.reason);
  return notes;
}

/** The directory the launch section opens a terminal in: the context's, else the entry's. */
export const knownDirectory = (entry) => entry.launch?.workingDirectory || entry.cwd || '';

/** A new recovery command for a project, before the user has typed one. */
export const defaultProfile = (entry) => ({
  projectId: entry.project.rootPath,
  name: 'Development',
  executable: '',
  args: [],
  workingDirectory: knownDirectory(entry) || entry.project.rootPath,
});

/** The arguments typed one per line; an empty text gives none. */
export const argumentsFromText = (text) => (text === '' ? [] : text.split(/\r?\n/));

/** The text of an inspected tree: "PID 4242 · node", one line per member. */
export const treeText = (members) => (Array.isArray(members) ? members : []).map((member) => `PID ${member.identity?.pid} · ${member.name}`).join('\n');

/** Run History's details: how the command is recovered and with which environment. */
export function recoveryText(context) {
  return context.recoveryConfidence || (context.recoverable ? 'observed' : 'unavailable');
}

export function environmentText(context) {
  return context.environmentStrategy === 'current_with_captured_toolchain'
    ? 'Current environment with captured toolchain paths after app restart'
    : 'Original environment available only in this session';
}

export function exitText(run) {
  if (run.exitCode != null) return `Exit code ${run.exitCode}`;
  return run.terminationReason || runStateLabel(run.state);
}

/**
 * A lookup of running entries over one scan: `find(context)` answers what `runningEntry` would,
 * without walking the whole list for every command of a long page.
 */
export function runningEntries(entries) {
  const byId = new Map();
  const byFingerprint = new Map();
  entries.forEach((entry, index) => {
    const launch = entry.launch;
    if (!launch) return;
    if (!byId.has(launch.id)) byId.set(launch.id, index);
    if (launch.fingerprint && !byFingerprint.has(launch.fingerprint)) byFingerprint.set(launch.fingerprint, index);
  });
  return (context) => {
    if (!context) return null;
    const a = byId.get(context.id);
    const b = context.fingerprint ? byFingerprint.get(context.fingerprint) : undefined;
    const index = a === undefined ? b : b === undefined ? a : Math.min(a, b);
    return index === undefined ? null : entries[index];
  };
}
