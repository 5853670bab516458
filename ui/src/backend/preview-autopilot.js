// The browser preview's simulated conflict engine. A simulation puts one sample conflict in place
// (a Vite dev server of another project, a PostgreSQL database, or a dev server that ignores a
// graceful stop), and an action walks the conflict through the statuses a real recovery passes,
// waiting between them so that the screen's one-second poll shows each step. Nothing is stopped
// and nothing is run.
import { SAMPLE_HOME } from './preview-samples.js';

export const SCENARIOS = ['dev', 'database', 'unresponsive'];
export const STEP_WAITS_MS = { verify: 350, retry: 400 };
export const PREVIEW_LAUNCHED_PID = 64001;
export const SETUP_COMMAND = '# Open the desktop app to copy setup for your bash or zsh session.';
export const TEXTS = {
  gone: 'This preview conflict no longer exists.',
  confirm: 'Confirmation required.',
  protected: 'This process is protected.',
  noAlternate: 'This preview conflict has no alternate port.',
  unknownScenario: 'Unknown preview scenario.',
  restartOwner: 'The owner’s original environment was not captured. Restart cannot be reproduced safely.',
  stillListening: 'The sample owner did not release the port after graceful termination. Explicitly confirm Force Kill & Retry to continue.',
};
const OWNER_AGE_S = 11640;
const EXPIRY_S = 900;
const BLOCKED_PROJECT = 'new-dashboard';
const BLOCKED_COMMAND = ['npm', 'run', 'dev'];
const DATABASE_DIRECTORY = '/var/lib/postgresql/15/main';

const fail = (message) => new Error(`Error: ${message}`);
const copied = (value) => JSON.parse(JSON.stringify(value));
const realWait = (ms) => new Promise((resolve) => { setTimeout(resolve, ms); });

const SAFETY = {
  database: {
    category: 'INFRASTRUCTURE',
    risk: 'HIGH',
    heading: 'Caution: infrastructure service',
    reasons: ['This process appears to be a PostgreSQL database. Stopping it may interrupt other applications. Explicit confirmation is required.'],
    possiblyStale: false,
  },
  dev: {
    category: 'DEV_SERVER',
    risk: 'MEDIUM',
    heading: 'Looks like a development server',
    reasons: [
      'Recognized from the command arguments. This is a heuristic, not a guarantee.',
      'This owner belongs to another project. Confirm it is safe to interrupt.',
      'Possibly left over: running for over three hours in another project. Age alone is not proof that it is stale.',
    ],
    possiblyStale: true,
  },
};

/** The approval rule of the conflict cards: which actions need the user's explicit approval. */
export function needsApproval(action, risk) {
  return action === 'force_retry' || action === 'restart_owner' || (action === 'kill_retry' && risk !== 'LOW');
}

/**
 * `now` answers seconds; `entries()` the current sample port list, whose entries on 5173 and 5432
 * become the owners; `wait(ms)` resolves after that long (timers the tests can drive).
 */
export function createSimulatedAutopilot({ now, entries, wait = realWait }) {
  const state = { enabled: false, supported: true, connectionError: null, setupCommand: SETUP_COMMAND, conflicts: [] };
  let unresponsive = false;

  function sampleConflict(scenario) {
    const database = scenario === 'database';
    const port = database ? 5432 : 5173;
    const at = now();
    const entry = entries().find((candidate) => candidate.port === port) ?? null;
    const owner = entry && {
      ...copied(entry),
      id: `autopilot-${entry.id}`,
      startedAt: at - OWNER_AGE_S,
      cwd: database ? DATABASE_DIRECTORY : entry.project?.rootPath ?? entry.cwd,
    };
    const safety = SAFETY[database ? 'database' : 'dev'];
    return {
      id: 'preview-conflict',
      port,
      command: [...BLOCKED_COMMAND],
      cwd: `${SAMPLE_HOME}/Code/${BLOCKED_PROJECT}`,
      project: BLOCKED_PROJECT,
      owner,
      safety: {
        category: safety.category,
        risk: safety.risk,
        heading: safety.heading,
        reasons: [...safety.reasons],
        project: owner?.project?.name ?? null,
        projectPath: owner?.cwd ?? null,
        differentProject: true,
        previouslyObserved: true,
        possiblyStale: safety.possiblyStale,
      },
      status: 'detected',
      message: `${BLOCKED_PROJECT} could not start because port ${port} is already in use.`,
      evidence: `Error: listen EADDRINUSE: address already in use :::${port}`,
      steps: [],
      output: '',
      alternative: database ? null : 5174,
      alternateReason: database ? 'No supported alternate-port adapter for this example.' : 'The Vite script supports an explicit --port option.',
      restartOwnerAvailable: false,
      restartOwnerReason: TEXTS.restartOwner,
      launchedPid: null,
      recoveryPort: null,
      recoveryAction: null,
      retryCommand: null,
      listener: null,
      createdAt: at,
      expiresAt: at + EXPIRY_S,
    };
  }

  const find = (id) => state.conflicts.find((conflict) => conflict.id === id) ?? null;

  // After a wait: the conflict may have been ignored or replaced by another simulation meanwhile.
  async function pause(conflict, ms) {
    await wait(ms);
    if (!state.conflicts.includes(conflict)) throw fail(TEXTS.gone);
  }

  return {
    snapshot: () => copied(state),

    simulate(scenario) {
      if (!SCENARIOS.includes(scenario)) throw fail(TEXTS.unknownScenario);
      state.enabled = true;
      unresponsive = scenario === 'unresponsive';
      state.conflicts = [sampleConflict(scenario)];
    },

    async act(id, action, approved, targetPort) {
      const conflict = find(id);
      if (!conflict) throw fail(TEXTS.gone);
      if (action === 'ignore') {
        state.conflicts = state.conflicts.filter((item) => item !== conflict);
        return null;
      }
      if (needsApproval(action, conflict.safety.risk) && approved !== true) throw fail(TEXTS.confirm);
      if (action === 'restart_owner') throw fail(conflict.restartOwnerReason);
      if (action !== 'alternate' && conflict.safety.risk === 'BLOCKED') throw fail(TEXTS.protected);
      const port = action === 'alternate' ? targetPort ?? conflict.alternative : conflict.port;
      if (port == null) throw fail(TEXTS.noAlternate);

      Object.assign(conflict, { recoveryAction: action, status: 'resolving', steps: ['Verified the expected owner and captured command'] });
      await pause(conflict, STEP_WAITS_MS.verify);
      if (action === 'kill_retry' && unresponsive) {
        conflict.status = 'force_required';
        conflict.message = TEXTS.stillListening;
        conflict.steps.push('Sent graceful termination; the owner is still listening');
        return null;
      }

      conflict.steps.push(action === 'alternate' ? `Verified alternate port ${port}; existing owner left running` : `Confirmed port ${port} is free`);
      conflict.status = 'starting';
      conflict.message = 'Preview: retrying the captured command…';
      await pause(conflict, STEP_WAITS_MS.retry);

      conflict.steps.push('Retried the captured command with its original context', `Verified the new process owns port ${port}`);
      Object.assign(conflict, {
        status: 'resolved',
        message: `Preview: your retried command is listening on port ${port}. No real process was affected.`,
        launchedPid: PREVIEW_LAUNCHED_PID,
        recoveryPort: port,
        retryCommand: action === 'alternate' ? [...conflict.command, '--', '--port', String(port)] : [...conflict.command],
        listener: conflict.owner && {
          ...copied(conflict.owner), id: 'preview-recovered', pid: PREVIEW_LAUNCHED_PID, port, startedAt: now(), cwd: conflict.cwd, project: null,
        },
        output: ['> npm run dev', 'VITE ready', `Local: http://localhost:${port}/`].join('\n'),
      });
      return null;
    },
  };
}
