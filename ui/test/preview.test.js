// The browser preview's backend on its sample workspace: stopping a sample process and what that
// changes on the timeline and in the run history, the timeline's query rules and settings, and
// the recovery answers. The clock is the test's; nothing here reaches a backend.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createPreviewBackend } from '../src/backend/preview.js';
import { createPreviewRecovery } from '../src/backend/preview-recovery.js';
import { sampleRecovery } from '../src/backend/preview-samples.js';
import { memoryStorage } from './fixtures.js';

const LOADED_MS = 1_800_000_000_000;
const LOADED = LOADED_MS / 1000;

function preview({ storage = memoryStorage() } = {}) {
  const clock = { ms: LOADED_MS };
  const global = { navigator: { platform: 'Linux', clipboard: { writeText: async () => {} } }, open: () => {} };
  const backend = createPreviewBackend({ storage, global, now: () => clock.ms });
  return { backend, clock, storage, later: (seconds) => { clock.ms += seconds * 1000; } };
}

const ports = async (backend) => (await backend.scanPorts(true)).map((entry) => `${entry.port}/${entry.address}`);
const runState = async (backend, id) => (await backend.recoveryHistory({})).runs.find((run) => run.id === id);

test('the sample scan: twelve entries, three projects, the protected system services', async () => {
  const { backend } = preview();
  const list = await backend.scanPorts(true);
  assert.equal(list.length, 12);
  assert.equal(new Set(list.map((entry) => entry.id)).size, 12, 'ids are unique');
  for (const entry of list) assert.equal(entry.id, `${entry.protocol}:${entry.address}:${entry.port}:${entry.pid}`);
  const projects = [...new Set(list.filter((entry) => entry.project).map((entry) => entry.project.name))];
  assert.equal(projects.length, 3);
  for (const entry of list.filter((item) => item.project)) assert.equal(entry.cwd, entry.project.rootPath);
  assert.deepEqual(list.filter((entry) => entry.protected).map((entry) => entry.pid), [301, 420, 420]);
  assert.equal(list.find((entry) => entry.port === 5173).startedAt, LOADED - 864);
  // A scan answers a copy: changing it changes nothing in the preview.
  list[0].port = 1;
  assert.equal((await backend.scanPorts(true))[0].port, 3000);
});

test('stopping a sample process', async (t) => {
  const cases = [
    { name: 'the vite entry', pid: 48291, gone: ['5173/127.0.0.1'], releases: 1, liveRun: 'STOPPED', recurrence: false },
    { name: 'one of the two node entries', pid: 52934, gone: ['3001/127.0.0.1'], releases: 1, liveRun: 'RUNNING', recurrence: true },
    { name: 'a protected entry with two ports', pid: 420, error: /This process is protected/, gone: [], releases: 0, liveRun: 'RUNNING', recurrence: true },
    { name: 'a pid that is not in the list', pid: 7, error: /No sample process has this PID/, gone: [], releases: 0, liveRun: 'RUNNING', recurrence: true },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const { backend, later } = preview();
      const before = await ports(backend);
      assert.equal((await backend.timelineQuery({})).recurring.length, 1, 'the recurrence shows after load');
      later(5);
      if (c.error) await assert.rejects(backend.controlProcess(c.pid, null, 'kill'), (error) => c.error.test(error.message) && error.message.startsWith('Error: '));
      else assert.equal(await backend.controlProcess(c.pid, null, 'kill'), null);
      assert.deepEqual(await ports(backend), before.filter((port) => !c.gone.includes(port)));
      const page = await backend.timelineQuery({});
      const releases = page.events.filter((event) => event.sequence > 7);
      assert.equal(releases.length, c.releases);
      for (const event of releases) {
        assert.equal(event.eventType, 'PORT_RELEASED');
        assert.equal(event.timestamp, LOADED + 5);
        assert.equal(event.process, null);
        assert.equal(event.previousProcess.process.pid, c.pid);
        assert.equal(event.endpointAvailable, true);
      }
      assert.equal(page.recurring.length === 1, c.recurrence);
      const live = await runState(backend, 'preview-run-live');
      assert.equal(live.state, c.liveRun);
      if (c.liveRun === 'STOPPED') assert.deepEqual([live.endedAt, live.terminationReason], [LOADED + 5, 'Stopped by user']);
    });
  }
});

test('the release of 5173 carries the npm ancestry; with recording off there is no release, yet the recurrence ends', async () => {
  const recording = preview();
  await recording.backend.controlProcess(48291, null, 'terminate');
  const [release] = (await recording.backend.timelineQuery({ eventType: 'PORT_RELEASED', limit: 1 })).events;
  assert.deepEqual(release.previousProcess.ancestors.map((ancestor) => ancestor.identity.pid), [47001]);

  const quiet = preview();
  await quiet.backend.timelineConfigure({ enabled: false, retentionDays: 30, reclaimWindowSeconds: 600, reclaimThreshold: 3 });
  await quiet.backend.controlProcess(48291, null, 'terminate');
  const page = await quiet.backend.timelineQuery({});
  assert.equal(page.events.length, 7);
  assert.deepEqual(page.recurring, []);
  assert.equal(page.monitoring, false);
  // Another release later, with recording back on, does not bring the recurrence back.
  await quiet.backend.timelineConfigure({ enabled: true, retentionDays: 30, reclaimWindowSeconds: 600, reclaimThreshold: 3 });
  assert.deepEqual((await quiet.backend.timelineQuery({ port: 5173 })).recurring, []);
});

test('timeline queries over the sample events', async (t) => {
  const sequences = (page) => page.events.map((event) => event.sequence);
  const cases = [
    { name: 'everything, newest first', query: {}, events: [7, 6, 5, 4, 3, 2, 1], cursor: null },
    { name: 'a first page', query: { limit: 3 }, events: [7, 6, 5], cursor: 5 },
    { name: 'the page after it', query: { limit: 3, before: 5 }, events: [4, 3, 2], cursor: 2 },
    { name: 'by event type', query: { eventType: 'PORT_RELEASED' }, events: [6, 4, 2], cursor: null },
    { name: 'a search for a pid, as owner or previous owner', query: { search: 'pid 48301' }, events: [5, 4, 3], cursor: null },
    { name: 'a search for a type label', query: { search: 'process restarted' }, events: [7, 5, 3], cursor: null },
    { name: 'a search through the event text', query: { search: 'NODE_MODULES/VITE' }, events: [7, 6, 5, 4, 3, 2, 1], cursor: null },
    { name: 'since a time', query: { since: LOADED - 100 }, events: [7, 6, 5], cursor: null },
    { name: 'another port', query: { port: 3000 }, events: [], cursor: null },
  ];
  const { backend } = preview();
  for (const c of cases) {
    await t.test(c.name, async () => {
      const page = await backend.timelineQuery(c.query);
      assert.deepEqual(sequences(page), c.events);
      assert.equal(page.nextCursor, c.cursor);
      assert.equal(page.recurring.length, c.query.port === 3000 ? 0 : 1, 'the recurrence goes with port 5173 or no port');
      assert.deepEqual([page.databaseBytes, page.error, page.monitoring, page.sessions.map((session) => session.id)], [0, null, true, ['preview-session']]);
    });
  }
});

test('the sample recurrence lasts while three restarts fit the reclaim window', async () => {
  const { backend, later } = preview();
  const [recurrence] = (await backend.timelineQuery({ port: 5173 })).recurring;
  assert.equal(recurrence.count, 3);
  assert.deepEqual(recurrence.previousPids, [48300, 48301, 48302, 48291]);
  assert.equal(recurrence.persistentAncestor.name, 'npm');
  assert.equal(recurrence.process.process.pid, 48291);
  // The oldest restart is 140 s old at load: it leaves the 600 s window 460 s later.
  later(460);
  assert.equal((await backend.timelineQuery({})).recurring.length, 1);
  later(1);
  assert.equal((await backend.timelineQuery({})).recurring.length, 0);
  // A wider window brings it back; a clear empties the events and ends it.
  await backend.timelineConfigure({ enabled: true, retentionDays: 30, reclaimWindowSeconds: 900, reclaimThreshold: 3 });
  assert.equal((await backend.timelineQuery({})).recurring.length, 1);
  await backend.timelineClear();
  const cleared = await backend.timelineQuery({});
  assert.deepEqual([cleared.events, cleared.recurring], [[], []]);
});

test('timeline settings survive a reload only with a known retention; retention hides old events', async () => {
  const storage = memoryStorage();
  const first = preview({ storage });
  await first.backend.timelineConfigure({ enabled: true, retentionDays: 1, reclaimWindowSeconds: 300, reclaimThreshold: 2 });
  assert.deepEqual(JSON.parse(storage.data.get('kv-preview-timeline-config')), { enabled: true, retentionDays: 1, reclaimWindowSeconds: 300, reclaimThreshold: 2 });
  first.later(86400 + 200);
  assert.deepEqual((await first.backend.timelineQuery({})).events, [], 'a day later every sample event is past retention');

  const reloaded = preview({ storage });
  assert.deepEqual((await reloaded.backend.timelineQuery({})).config, { enabled: true, retentionDays: 1, reclaimWindowSeconds: 300, reclaimThreshold: 2 });
  for (const stored of ['{"enabled":false,"retentionDays":5}', 'not json', '[]']) {
    const odd = preview({ storage: memoryStorage({ 'kv-preview-timeline-config': stored }) });
    assert.deepEqual((await odd.backend.timelineQuery({})).config, { enabled: true, retentionDays: 30, reclaimWindowSeconds: 600, reclaimThreshold: 3 }, stored);
  }
  // A storage that refuses writes keeps the settings for the page's life.
  const refusing = preview({ storage: memoryStorage({}, { refuseWrites: true }) });
  await refusing.backend.timelineConfigure({ enabled: false, retentionDays: 7, reclaimWindowSeconds: 600, reclaimThreshold: 3 });
  assert.equal((await refusing.backend.timelineQuery({})).config.retentionDays, 7);
});

test('the tree under the recurrence: inspected as ancestor and owner, never stopped', async () => {
  const { backend } = preview();
  const members = await backend.timelineInspectTree({ pid: 47001, startedAt: LOADED - 3600 });
  assert.deepEqual(members.map((member) => [member.identity.pid, member.name, member.parentPid]), [[47001, 'npm', 46000], [48291, 'vite', 47001]]);
  assert.equal(members[1].identity.startedAt, LOADED - 864);
  await assert.rejects(backend.timelineStopTree({ pid: 47001, startedAt: 1 }, []), { message: 'Error: Preview only. No real process was affected.' });
});

test('run history from the sample commands', async (t) => {
  const cases = [
    { name: 'everything', query: {}, commands: [['preview-context-atlas', 2, true], ['preview-context-harbor', 1, false]], runs: ['preview-run-live', 'preview-run-atlas-earlier', 'preview-run-harbor'] },
    { name: 'stopped runs', query: { state: 'stopped' }, commands: [['preview-context-atlas', 1, false], ['preview-context-harbor', 1, false]], runs: ['preview-run-atlas-earlier', 'preview-run-harbor'] },
    { name: 'every term of a search', query: { search: 'HARBOR pnpm 5173' }, commands: [['preview-context-harbor', 1, false]], runs: ['preview-run-harbor'] },
    { name: 'a term nobody has', query: { search: 'harbor npm-x' }, commands: [], runs: [] },
    { name: 'since a time', query: { since: LOADED - 90000 }, commands: [['preview-context-atlas', 2, true]], runs: ['preview-run-live', 'preview-run-atlas-earlier'] },
    { name: 'another port', query: { port: 3000 }, commands: [], runs: [] },
    { name: 'a limit', query: { limit: 1 }, commands: [['preview-context-atlas', 1, true]], runs: ['preview-run-live'] },
  ];
  const { backend } = preview();
  for (const c of cases) {
    await t.test(c.name, async () => {
      const page = await backend.recoveryHistory(c.query);
      assert.deepEqual(page.commands.map((command) => [command.launchContext.id, command.runCount, command.active]), c.commands);
      assert.deepEqual(page.runs.map((run) => run.id), c.runs);
      for (const command of page.commands) assert.deepEqual(command.typicalPorts, [5173]);
      assert.equal(page.storageError, null);
    });
  }
});

test('run again: the refusals in their order, then a new run', async () => {
  const { backend } = preview();
  const refusals = [
    ['nope', 'Error: Launch context unavailable'],
    ['preview-context-atlas', 'Error: This command appears to already be running. Open or Restart it instead: npm run dev'],
    ['preview-context-harbor', 'Error: Cannot run pnpm dev on :5173. atlas-web currently owns the port. Inspect the conflict in Conflict Autopilot.'],
  ];
  for (const [id, message] of refusals) await assert.rejects(backend.recoveryRunAgain(id, true), { message });
  await assert.rejects(backend.recoveryContext('nope'), { message: 'Error: The original launch context is unavailable.' });

  await backend.controlProcess(48291, null, 'terminate');
  const status = await backend.recoveryRunAgain('preview-context-harbor', false);
  assert.deepEqual(status, { state: 'RUNNING', message: 'pnpm dev started. Verified ports :5173.', oldPid: 0, newPid: 59001, ports: [5173], output: '' });
  const [latest] = (await backend.recoveryHistory({})).runs;
  assert.deepEqual([latest.launchContextId, latest.state, latest.processIdentity.pid, latest.observedPorts.map((port) => port.port)], ['preview-context-harbor', 'RUNNING', 59001, [5173]]);
  // Now the other command is the one that finds the port taken.
  await assert.rejects(backend.recoveryRunAgain('preview-context-atlas', true), { message: /^Error: Cannot run npm run dev on :5173\. harbor-site currently owns the port\./ });
});

test('a command that needs review runs only once confirmed', () => {
  const samples = sampleRecovery(LOADED);
  samples.contexts[1] = { ...samples.contexts[1], executable: '/usr/bin/node', args: ['idle.js'], command: 'node idle.js' };
  const recovery = createPreviewRecovery({ now: () => LOADED, samples });
  assert.throws(() => recovery.runAgain('preview-context-harbor', false), { message: 'Error: Confirmation required: review this recovered command before running it.' });
  recovery.stopped(5173);
  assert.equal(recovery.runAgain('preview-context-harbor', true).newPid, 59001);
});

test('pins and removals', async () => {
  const { backend } = preview();
  const pinned = async () => (await backend.recoveryHistory({})).commands.map((command) => command.pinnedPorts);
  await backend.recoveryPinCommand(5173, 'preview-context-atlas', true);
  assert.deepEqual(await pinned(), [[5173], []]);
  await backend.recoveryPinCommand(5173, 'preview-context-harbor', false);
  assert.deepEqual(await pinned(), [[5173], []], 'unpinning another command leaves the pin');
  await backend.recoveryPinCommand(5173, 'preview-context-harbor', true);
  assert.deepEqual(await pinned(), [[], [5173]], 'a port is pinned to one command');
  await backend.recoveryPinCommand(5173, 'preview-context-harbor', false);
  assert.deepEqual(await pinned(), [[], []]);
  await backend.recoveryRemoveRun('preview-run-harbor');
  assert.deepEqual((await backend.recoveryHistory({})).commands.map((command) => command.launchContext.id), ['preview-context-atlas']);
});

test('every refusal of the preview reads "Error: " and its message', async () => {
  const { backend } = preview();
  const recovery = 'Error: Command Recovery requires the desktop app. No process was affected.';
  const desktop = 'Error: This action is only available in the desktop app.';
  const refusals = [
    ['revealExecutable', () => backend.revealExecutable(5173, LOADED), 'Error: Reveal executable is available in the desktop application.'],
    ['recoveryRestart', () => backend.recoveryRestart({ pid: 48291, startedAt: LOADED - 864 }), recovery],
    ['recoverySaveProfile', () => backend.recoverySaveProfile(5173, {}), recovery],
    ['recoveryTestProfile', () => backend.recoveryTestProfile(5173, {}), recovery],
    ['projectAction', () => backend.projectAction('/Users/developer/Code/x', 'open'), desktop],
    ['recoveryInspect', () => backend.recoveryInspect(5173), desktop],
    ['recoveryTerminal', () => backend.recoveryTerminal('/tmp'), desktop],
    ['autopilotEnable', () => backend.autopilotEnable(true), desktop],
    ['timelineStopTree', () => backend.timelineStopTree({ pid: 47001, startedAt: 1 }, []), 'Error: Preview only. No real process was affected.'],
  ];
  for (const [name, call, message] of refusals) await assert.rejects(call(), { message }, name);
});
