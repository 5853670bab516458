// Conflict Autopilot on the page: the rules the screen, the banner and the sidebar read off a
// snapshot (which statuses count where, when an action needs approval, how a card reads in each
// status, how a command is shown) and the controller that polls the engine and runs the user's
// actions. No DOM: timers, storage and the backend are handed in.
import { AUTOPILOT_OPT_IN_KEY } from './settings.js';
import { writeStored } from './storage.js';
import { errorText } from './errors.js';
import { reconcileById, sameJson } from './monitor.js';

export const SNAPSHOT_POLL_MS = 1000;
export const HISTORY_LIMIT = 1;

const ACTIONABLE = new Set(['detected', 'failed', 'force_required']);
const IN_PROGRESS = new Set(['resolving', 'starting']);
const BANNER = new Set(['detected', 'force_required', 'resolving', 'starting', 'failed', 'unverified']);
const COUNTED = new Set(['detected', 'force_required', 'failed']);

export const isActionable = (status) => ACTIONABLE.has(status);
export const isInProgress = (status) => IN_PROGRESS.has(status);

/** Whether the action asks in the approval dialog first. */
export function needsApproval(action, risk) {
  return action === 'force_retry' || action === 'restart_owner' || (action === 'kill_retry' && risk !== 'LOW');
}

/** Whether the approval dialog's tick box must be ticked before confirming. */
export function needsAcknowledgement(action, risk) {
  return risk === 'HIGH' || action === 'force_retry';
}

/**
 * What a card's action request does: ignore runs at once with nothing else; an action that needs
 * approval opens the dialog; any other runs unapproved. Every action but ignore targets the
 * conflict's alternative port.
 */
export function actionRequest(conflict, action) {
  if (action === 'ignore') return { dialog: false, args: [conflict.id, 'ignore', false, null] };
  if (needsApproval(action, conflict.safety?.risk)) return { dialog: true, args: null };
  return { dialog: false, args: [conflict.id, action, false, conflict.alternative ?? null] };
}

/** The confirmed action of the approval dialog. */
export const approvedArgs = (conflict, action) => [conflict.id, action, true, conflict.alternative ?? null];

const PLAIN_ARGUMENT = /^[A-Za-z0-9_./:=@-]+$/;

/** One argument as a shell reads it back: plain words as they are, anything else single-quoted. */
export function shellWord(argument) {
  const text = String(argument);
  if (PLAIN_ARGUMENT.test(text)) return text;
  return `'${text.replaceAll("'", `'"'"'`)}'`;
}

/** An argument list as one line. */
export function commandDisplay(args) {
  return Array.isArray(args) ? args.map(shellWord).join(' ') : '';
}

/**
 * How a card reads in its status: the section label, the heading, whether the safety box,
 * actions and secondary row show (actionable), whether the progress line shows, the force note,
 * whether the owner line tells how long the owner has run.
 */
export function cardState(conflict) {
  const { status, port } = conflict;
  const occupied = `Port ${port} is already occupied`;
  const actionable = ACTIONABLE.has(status);
  const progress = IN_PROGRESS.has(status);
  // The owner's uptime is news only while the conflict waits for recovery or undergoes it; after
  // it the owner may have been stopped, and a clock ticking for a gone pid says it still runs.
  const base = { label: 'PORT CONFLICT', heading: occupied, actionable, progress, force: status === 'force_required', ownerUptime: actionable || progress };
  switch (status) {
    case 'resolving':
      return { ...base, label: 'RECOVERY IN PROGRESS', heading: `Checking recovery for port ${port}` };
    case 'starting':
      return { ...base, label: 'RECOVERY IN PROGRESS', heading: `Waiting for port ${conflict.recoveryPort ?? port}` };
    case 'resolved': {
      const what = conflict.recoveryAction === 'restart_owner' ? 'Owner restarted' : 'Back to building';
      return { ...base, label: 'RECOVERY VERIFIED', heading: `${what} on port ${conflict.recoveryPort ?? port}` };
    }
    case 'failed':
      return { ...base, heading: 'Recovery needs attention' };
    case 'unverified':
      return { ...base, heading: 'Command running; port unverified' };
    case 'expired':
      return { ...base, heading: 'Captured command expired' };
    default:
      return base;
  }
}

const conflictsOf = (snapshot) => (Array.isArray(snapshot?.conflicts) ? snapshot.conflicts : []);

/** The number beside the sidebar's Autopilot entry: conflicts still waiting for the user. */
export function sidebarCount(snapshot) {
  return conflictsOf(snapshot).filter((conflict) => COUNTED.has(conflict.status)).length;
}

/**
 * The conflict banner: null when no conflict is in a banner status, else the first such (snapshot
 * order) as {conflict, heading, detail}.
 */
export function bannerView(snapshot) {
  const shown = conflictsOf(snapshot).filter((conflict) => BANNER.has(conflict.status));
  if (shown.length === 0) return null;
  const [conflict] = shown;
  const heading = conflict.status === 'failed' || conflict.status === 'unverified'
    ? `Recovery for ${conflict.project} needs attention`
    : `Port ${conflict.port} is blocking ${conflict.project}`;
  let detail = conflict.safety?.project ?? conflict.owner?.process ?? 'Owner unverified';
  if (conflict.owner?.pid != null) detail += ` · PID ${conflict.owner.pid}`;
  if (shown.length > 1) detail += ` · ${shown.length} conflicts to review`;
  return { conflict, heading, detail };
}

/** The ports of the conflicts, each once, in snapshot order. */
export function distinctPorts(conflicts) {
  return [...new Set((conflicts ?? []).map((conflict) => conflict.port))];
}

/** The new snapshot, keeping the previous one, or each unchanged conflict, where nothing changed. */
export function reconcileSnapshot(previous, next) {
  if (!previous || typeof next !== 'object' || next === null || !Array.isArray(next.conflicts)) return next;
  const conflicts = reconcileById(conflictsOf(previous), next.conflicts);
  const { conflicts: _old, ...before } = previous;
  const { conflicts: _new, ...after } = next;
  if (conflicts === previous.conflicts && sameJson(before, after)) return previous;
  return { ...next, conflicts };
}

/**
 * The autopilot controller. `backend` offers autopilotSnapshot, autopilotEnable, autopilotAction
 * and autopilotSimulate; `inWindow` says whether the opt-in is kept (never in the preview);
 * `refreshScan` is the port monitor's refresh, called after an action succeeds.
 */
export function createAutopilotController({ backend, storage = null, inWindow = true, refreshScan = () => {}, timers = globalThis }) {
  let state = { snapshot: null, error: null, busy: false };
  const listeners = new Set();
  let stopped = true;
  let timer = null;
  // Answers are applied in the order they were asked for, so a slow poll never undoes a newer one.
  let asked = 0;
  let applied = 0;
  // The answer the snapshot was last reconciled with: the backend hands the same object back
  // while its text stays the same, and then there is nothing to compare.
  let lastAnswer = null;

  function update(patch) {
    const next = { ...state, ...patch };
    if (next.snapshot === state.snapshot && next.error === state.error && next.busy === state.busy) return;
    state = next;
    for (const listener of listeners) listener(state);
  }

  async function fetchSnapshot() {
    const mine = ++asked;
    try {
      const answer = await backend.autopilotSnapshot();
      if (stopped || mine < applied) return;
      applied = mine;
      if (answer === lastAnswer && answer !== null && typeof answer === 'object') return;
      lastAnswer = answer;
      update({ snapshot: reconcileSnapshot(state.snapshot, answer) });
    } catch (failure) {
      if (!stopped) update({ error: errorText(failure) });
    }
  }

  async function poll() {
    timer = null;
    await fetchSnapshot();
    if (!stopped) timer = timers.setTimeout(poll, SNAPSHOT_POLL_MS);
  }

  function storedOptIn() {
    try {
      return storage ? storage.getItem(AUTOPILOT_OPT_IN_KEY) : null;
    } catch (failure) {
      update({ error: `Error: ${errorText(failure)}` });
      return null;
    }
  }

  async function start() {
    if (!stopped) return;
    stopped = false;
    if (inWindow && storedOptIn() === 'true') {
      try {
        await backend.autopilotEnable(true);
      } catch (failure) {
        if (!stopped) update({ error: errorText(failure) });
      }
    }
    if (!stopped) await poll();
  }

  function stop() {
    stopped = true;
    if (timer !== null) timers.clearTimeout(timer);
    timer = null;
  }

  async function run(id, action, approved = false, targetPort = null) {
    if (state.busy || stopped) return;
    update({ busy: true, error: null });
    try {
      await backend.autopilotAction(id, action, approved === true, targetPort ?? null);
      if (!stopped) refreshScan();
    } catch (failure) {
      if (!stopped) update({ error: errorText(failure) });
    }
    await fetchSnapshot();
    if (!stopped) update({ busy: false });
  }

  async function toggle(enabled) {
    if (state.busy || stopped) return;
    update({ busy: true, error: null });
    try {
      await backend.autopilotEnable(enabled === true);
      if (inWindow) writeStored(storage, AUTOPILOT_OPT_IN_KEY, enabled === true ? 'true' : 'false');
    } catch (failure) {
      if (!stopped) update({ error: errorText(failure) });
    }
    await fetchSnapshot();
    if (!stopped) update({ busy: false });
  }

  async function simulate(scenario) {
    if (stopped) return;
    update({ error: null });
    try {
      await backend.autopilotSimulate(scenario);
    } catch (failure) {
      if (!stopped) update({ error: errorText(failure) });
    }
    await fetchSnapshot();
  }

  return {
    getState: () => state,
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    start,
    stop,
    run,
    toggle,
    simulate,
    clearError: () => update({ error: null }),
  };
}
