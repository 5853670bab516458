// The browser preview's command recovery: run history, command details, run again, pins and run
// removals answered from the sample launch contexts and runs. Nothing is started: a run that goes
// ahead only becomes a new RUNNING sample run.
import { needsReview } from '../logic/recovery.js';
import { sampleRecovery } from './preview-samples.js';

export const PREVIEW_RUN_PID = 59001;
const DEFAULT_LIMIT = 250;
const fail = (message) => new Error(`Error: ${message}`);
const copied = (value) => JSON.parse(JSON.stringify(value));
const portsOf = (run) => (Array.isArray(run.observedPorts) ? run.observedPorts : []);

/** `now` answers seconds; `samples` holds {contexts, runs}. */
export function createPreviewRecovery({ now, samples = sampleRecovery(now()) }) {
  const contexts = new Map(samples.contexts.map((context) => [context.id, copied(context)]));
  let runs = samples.runs.map(copied);
  // port -> the id of the context pinned to it
  const pins = new Map();
  let started = 0;

  function searchText(run) {
    const context = contexts.get(run.launchContextId);
    return [run.projectName ?? '', run.processName ?? '', context?.command ?? '', context?.workingDirectory ?? '',
      ...portsOf(run).map((port) => String(port.port))].join(' ').toLowerCase();
  }

  function history(query = {}) {
    const q = query ?? {};
    const terms = typeof q.search === 'string' ? q.search.toLowerCase().split(/\s+/).filter(Boolean) : [];
    const state = typeof q.state === 'string' && q.state ? q.state.toUpperCase() : null;
    const limit = Number.isInteger(q.limit) && q.limit > 0 ? q.limit : DEFAULT_LIMIT;
    const found = runs
      .filter((run) => (q.since == null || run.startedAt >= q.since)
        && (state === null || run.state === state)
        && (q.port == null || portsOf(run).some((port) => port.port === q.port))
        && terms.every((term) => searchText(run).includes(term)))
      .sort((a, b) => b.startedAt - a.startedAt)
      .slice(0, limit);
    const groups = new Map();
    for (const run of found) {
      const group = groups.get(run.fingerprint);
      if (group) group.push(run);
      else groups.set(run.fingerprint, [run]);
    }
    const commands = [];
    for (const group of groups.values()) {
      const context = contexts.get(group[0].launchContextId);
      if (!context) continue;
      const typicalPorts = [...new Set(group.flatMap((run) => portsOf(run).map((port) => port.port)))];
      const pinnedPorts = [...pins].filter(([, id]) => id === context.id).map(([port]) => port).sort((a, b) => a - b);
      commands.push({
        launchContext: copied(context), latestRun: copied(group[0]), runCount: group.length, typicalPorts, pinnedPorts,
        active: group.some((run) => run.state === 'RUNNING'),
      });
    }
    return { commands, runs: copied(found), storageError: null };
  }

  function context(id) {
    const found = contexts.get(id);
    if (!found) throw fail('The original launch context is unavailable.');
    return copied(found);
  }

  function runAgain(id, confirmed) {
    const found = contexts.get(id);
    if (!found) throw fail('Launch context unavailable');
    if (needsReview(found) && confirmed !== true) throw fail('Confirmation required: review this recovered command before running it.');
    if (runs.some((run) => run.launchContextId === id && run.state === 'RUNNING')) {
      throw fail(`This command appears to already be running. Open or Restart it instead: ${found.command}`);
    }
    const ownRuns = runs.filter((run) => run.launchContextId === id);
    const ports = [...new Set(ownRuns.flatMap((run) => portsOf(run).map((port) => port.port)))];
    for (const port of ports) {
      const holder = runs.find((run) => run.state === 'RUNNING' && run.launchContextId !== id && portsOf(run).some((p) => p.port === port));
      if (holder) {
        const owner = holder.projectName || holder.processName;
        throw fail(`Cannot run ${found.command} on :${port}. ${owner} currently owns the port. Inspect the conflict in Conflict Autopilot.`);
      }
    }
    const at = now();
    const firstPort = ownRuns.map((run) => portsOf(run)[0]).find(Boolean) ?? null;
    const verified = firstPort ? [firstPort.port] : [];
    started += 1;
    runs.unshift({
      id: `preview-run-again-${started}`,
      launchContextId: id,
      fingerprint: found.fingerprint,
      startedAt: at,
      endedAt: null,
      exitCode: null,
      terminationReason: null,
      state: 'RUNNING',
      projectId: found.projectId,
      projectName: ownRuns[0]?.projectName ?? null,
      processName: ownRuns[0]?.processName ?? null,
      observedPorts: firstPort ? [{ ...firstPort }] : [],
      processIdentity: { pid: PREVIEW_RUN_PID, startedAt: at },
    });
    return {
      state: 'RUNNING',
      message: `${found.command} started. Verified ports ${verified.map((port) => `:${port}`).join(', ')}.`,
      oldPid: 0,
      newPid: PREVIEW_RUN_PID,
      ports: verified,
      output: '',
    };
  }

  function pin(port, id, pinned) {
    if (pinned) pins.set(port, id);
    else if (pins.get(port) === id) pins.delete(port);
  }

  function removeRun(id) {
    runs = runs.filter((run) => run.id !== id);
  }

  /** A sample process on `port` was stopped: its running runs end now. */
  function stopped(port) {
    const at = now();
    runs = runs.map((run) => (run.state === 'RUNNING' && portsOf(run).some((p) => p.port === port)
      ? { ...run, state: 'STOPPED', endedAt: at, terminationReason: 'Stopped by user' }
      : run));
  }

  return { history, context, runAgain, pin, removeRun, stopped };
}
