// The rules of command recovery as the page shows it, as tables of cases.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import {
  CARGO_DEV_PAIR, commandName, durationText, favoriteCards, favoriteCommandName, historyQuery, launchFootnotes, needsReview,
  paletteCommands, pinPort, rangeSince, recentlyRun, relativeTime, runningEntries, runningEntry,
} from '../src/logic/recovery.js';
import { entry } from './fixtures.js';

const context = (fields = {}) => ({
  id: 'ctx-1', source: 'shell_observed', kind: 'direct_process', command: 'npm run dev', executable: '/usr/bin/npm', args: ['run', 'dev'],
  workingDirectory: '/home/dev/app', environment: [], shell: null, projectId: '/home/dev/app', launchRoot: { pid: 10, startedAt: 100 },
  recoverable: true, reason: '', relaunchedAt: null, fingerprint: 'fp-1', recoveryConfidence: null, environmentStrategy: null, runId: null,
  ...fields,
});

const run = (fields = {}) => ({
  id: 'run-1', launchContextId: 'ctx-1', fingerprint: 'fp-1', startedAt: 1000, endedAt: 1030, exitCode: null, terminationReason: null,
  state: 'STOPPED', projectId: '/home/dev/app', projectName: 'app', processName: 'node', observedPorts: [], processIdentity: null, ...fields,
});

const command = ({ ctx = {}, latest = {}, ...fields } = {}) => ({
  launchContext: context(ctx), latestRun: run(latest), runCount: 1, typicalPorts: [3000], pinnedPorts: [], active: false, ...fields,
});

test('the review rule', () => {
  const rows = [
    ['npm alone', { executable: '/usr/bin/npm', args: [] }, true],
    ['npm run dev', { executable: '/usr/bin/npm', args: ['run', 'dev'] }, false],
    ['bun with an argument', { executable: 'C:\\tools\\bun', args: ['dev'] }, false],
    ['python3 app.py', { executable: '/usr/bin/python3', args: ['app.py'] }, false],
    ['python3 alone', { executable: '/usr/bin/python3.12', args: [] }, true],
    ['node server.js', { executable: '/usr/bin/node', args: ['server.js'] }, true],
    ['node …/npm-cli.js', { executable: '/usr/bin/node', args: ['/usr/lib/node_modules/npm/bin/npm-cli.js', 'run', 'dev'] }, false],
    ['nodejs …/yarn.cjs', { executable: 'nodejs', args: ['/opt/yarn.cjs'] }, false],
    ['cargo run', { executable: '/home/dev/.cargo/bin/cargo', args: ['run'] }, false],
    ['the cargo pair', { executable: 'cargo', args: [...CARGO_DEV_PAIR] }, false],
    ['cargo build', { executable: 'cargo', args: ['build'] }, true],
    ['cargo with only the pair\'s first word', { executable: 'cargo', args: [CARGO_DEV_PAIR[0]] }, true],
    ['another program', { executable: '/usr/bin/ruby', args: ['server.rb'] }, true],
    ['user_defined', { source: 'user_defined', executable: '/usr/bin/ruby', args: [] }, false],
    ['inferred over user_defined', { source: 'user_defined', recoveryConfidence: 'inferred', executable: 'npm', args: ['run', 'dev'] }, true],
  ];
  for (const [name, fields, expected] of rows) assert.equal(needsReview(context(fields)), expected, name);
});

test('the cargo pair is the one the backend\'s launcher rule accepts', () => {
  const here = path.dirname(fileURLToPath(import.meta.url));
  const rule = readFileSync(path.resolve(here, '..', '..', 'src', 'capture', 'launchers.cpp'), 'utf8');
  const pair = rule.match(/argv\[1\] == "([^"]+)" && argv\.size\(\) >= 3 && argv\[2\] == "([^"]+)"/);
  assert.ok(pair, 'the launcher rule names a pair after cargo');
  assert.deepEqual([pair[1], pair[2]], CARGO_DEV_PAIR);
});

test('relative time and duration', () => {
  const now = 1_000_000 * 1000;
  const ago = (seconds) => 1_000_000 - seconds;
  assert.equal(relativeTime(ago(30), now), 'just now');
  assert.equal(relativeTime(ago(-50), now), 'just now', 'a start in the future is never below 0');
  assert.equal(relativeTime(ago(3725), now), '1h ago');
  assert.equal(relativeTime(ago(600), now), '10m ago');
  assert.equal(relativeTime(ago(90_000), now), 'Yesterday');
  assert.equal(relativeTime(ago(90_000), now, { lowerYesterday: true }), 'yesterday');
  assert.equal(relativeTime(ago(200_000), now, { locale: 'en-US' }), new Date(ago(200_000) * 1000).toLocaleDateString('en-US', { month: 'short', day: 'numeric' }));
  assert.equal(durationText({ startedAt: 100, endedAt: 130 }), '30s');
  assert.equal(durationText({ startedAt: 100, endedAt: 100 + 3725 }), '1h 2m');
  assert.equal(durationText({ startedAt: 100, endedAt: 100 + 600 }), '10m');
  assert.equal(durationText({ startedAt: 1_000_000 - 90, endedAt: null }, now), '1m', 'a run without end lasts until now');
});

test('display names: Run History tries the project folder before the process, Favorites after it', () => {
  const bare = command({ latest: { projectName: null, processName: 'node' }, ctx: { projectId: '/home/dev/shop/' } });
  assert.equal(commandName(bare), 'shop');
  assert.equal(favoriteCommandName(bare), 'node');
  const none = command({ latest: { projectName: null, processName: null }, ctx: { projectId: null } });
  assert.equal(commandName(none), 'Recovered command');
  assert.equal(favoriteCommandName(none), 'Recovered command');
});

test('Recently run: tool folders and project-less running commands are left out; stopped, failed, running; three at most', () => {
  const c = (id, fields) => command({ ...fields, ctx: { id, fingerprint: id, ...(fields.ctx ?? {}) } });
  const list = [
    c('active', { active: true, latest: { startedAt: 900 } }),
    c('failed', { latest: { state: 'FAILED', startedAt: 800 } }),
    c('nvm', { ctx: { projectId: '/home/dev/.nvm/versions/node' } }),
    c('modules', { ctx: { projectId: null, workingDirectory: '/home/dev/app/node_modules/x' } }),
    c('orphan', { active: true, ctx: { projectId: null } }),
    c('unrecoverable', { ctx: { recoverable: false } }),
    c('stopped-old', { latest: { startedAt: 100 } }),
    c('stopped-new', { latest: { startedAt: 700 } }),
    c('no-project', { ctx: { projectId: null }, latest: { startedAt: 990 } }),
  ];
  assert.deepEqual(recentlyRun(list).map((item) => item.launchContext.id), ['stopped-new', 'stopped-old', 'no-project']);
  assert.deepEqual(recentlyRun(list.filter((item) => item.launchContext.id.startsWith('stopped') === false && item.launchContext.id !== 'no-project'))
    .map((item) => item.launchContext.id), ['failed', 'active']);
});

test('the run-history query: empty values left out, since slides with the clock', () => {
  const now = Date.UTC(2026, 0, 10, 12, 0, 0);
  assert.deepEqual(historyQuery({ search: '', state: '', range: 'all', limit: 500 }, now), { limit: 500 });
  assert.deepEqual(historyQuery({ search: 'web', state: 'FAILED', range: '86400', limit: 500 }, now),
    { search: 'web', state: 'FAILED', since: now / 1000 - 86400, limit: 500 });
  assert.equal(rangeSince('86400', now + 5000), now / 1000 + 5 - 86400);
  const midnight = new Date(now);
  midnight.setHours(0, 0, 0, 0);
  assert.equal(rangeSince('today', now), midnight.getTime() / 1000);
});

test('pinning works on the first typical port that is watched', () => {
  const item = command({ typicalPorts: [3001, 3000] });
  assert.equal(pinPort(item, [3000]), 3000);
  assert.equal(pinPort(item, [8080]), null);
});

test('Favorites: owner, commands of the port, the pinned second command shown', () => {
  const first = command({ ctx: { id: 'a', fingerprint: 'a' }, typicalPorts: [3000] });
  const second = command({ ctx: { id: 'b', fingerprint: 'b' }, typicalPorts: [3000, 4000], pinnedPorts: [3000] });
  const [port3000, port4000, port5000] = favoriteCards([3000, 4000, 5000], [entry({ port: 4000 })], [first, second]);
  assert.equal(port3000.owner, null);
  assert.deepEqual(port3000.commands, [first, second]);
  assert.equal(port3000.pinned, second);
  assert.equal(port3000.shown, second);
  assert.equal(port4000.owner.port, 4000);
  assert.equal(port4000.pinned, null, 'a pin on another port does not count');
  assert.equal(port4000.shown, second);
  assert.equal(port5000.shown, null);
});

test('the running entry: by launch id, else by fingerprint, the first in the list', () => {
  const ctx = context({ id: 'x', fingerprint: 'fp' });
  const byFingerprint = entry({ port: 1, launch: { id: 'other', fingerprint: 'fp' } });
  const byId = entry({ port: 2, launch: { id: 'x', fingerprint: 'zz' } });
  const list = [entry({ port: 0 }), byFingerprint, byId];
  assert.equal(runningEntry(ctx, list), byFingerprint);
  assert.equal(runningEntries(list)(ctx), byFingerprint);
  assert.equal(runningEntries([byId, byFingerprint])(ctx), byId);
  assert.equal(runningEntry(context({ id: 'y', fingerprint: '' }), [entry({ launch: { id: 'z', fingerprint: '' } })]), null, 'an empty fingerprint matches nothing');
  assert.equal(runningEntries(list)(null), null);
});

test('the palette: recoverable and reviewed-free commands for every word, watched first, 12 at most', () => {
  const c = (id, fields = {}) => command({ ...fields, ctx: { id, fingerprint: id, ...(fields.ctx ?? {}) } });
  const list = [
    c('web-old', { ctx: { command: 'npm run dev web' }, latest: { startedAt: 10 } }),
    c('web-new', { ctx: { command: 'npm run dev web' }, latest: { startedAt: 20 } }),
    c('web-typical', { ctx: { command: 'npm run dev web' }, typicalPorts: [4000], latest: { startedAt: 1 } }),
    c('web-pinned', { ctx: { command: 'npm run dev web' }, pinnedPorts: [5000], typicalPorts: [5000], latest: { startedAt: 0 } }),
    c('dev-only', { ctx: { command: 'npm run dev' } }),
    c('review', { ctx: { command: 'node web dev.js', executable: 'node', args: ['dev.js'] } }),
    c('dead', { ctx: { command: 'npm run dev web', recoverable: false } }),
  ];
  const results = paletteCommands('dev  WEB', list, [4000, 5000], []);
  assert.deepEqual(results.map((r) => r.command.launchContext.id), ['web-pinned', 'web-typical', 'web-new', 'web-old']);
  assert.equal(results[0].name, 'Run app — npm run dev web');
  assert.equal(results[0].icon, 'play');
  assert.equal(results[0].shortcut, ':5000');
  assert.deepEqual(paletteCommands('', list, [], []), []);
  const many = Array.from({ length: 20 }, (_, i) => c(`n${i}`, { latest: { startedAt: i } }));
  assert.equal(paletteCommands('npm', many, [], []).length, 12);
  const active = c('live', { active: true, latest: { projectName: null, processName: null } });
  const owner = entry({ port: 3000, launch: { id: 'live' } });
  const [open] = paletteCommands('npm', [active], [], [entry({ port: 1 }), owner]);
  assert.equal(open.entry, owner);
  assert.equal(open.name, 'Open command — npm run dev');
});

test('launch footnotes', () => {
  const base = entry({ restartable: true, launch: context({ source: 'shell_observed', kind: 'direct_process' }) });
  assert.deepEqual(launchFootnotes(base), []);
  assert.deepEqual(launchFootnotes({ ...base, launch: context({ kind: 'shell_command', shell: 'zsh' }) }),
    ['Runs with zsh. Shell startup aliases and functions are not reconstructed.']);
  assert.deepEqual(launchFootnotes({ ...base, restartable: false, launch: context({ source: 'process_inspection', reason: 'No capture.' }) }),
    ['This may not exactly match the original command.', 'No capture.']);
});
