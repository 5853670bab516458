// The recovery client: the page's calls into command recovery, one method each, made once per
// page in app.js and handed down like a store. Screens and components call these, never the
// backend. The only thing it adds is the empty history reply, which it turns into a failure.
import { useMemo } from 'preact/hooks';
import { NO_HISTORY_REPLY, ownFailure } from '../logic/recovery.js';

const list = (value) => (Array.isArray(value) ? value : []);

export function createRecoveryClient(backend) {
  // The backend hands back the last answer's object when its text did not change; so does this.
  let answered = null;
  let shaped = null;
  return {
    async history(query) {
      const page = await backend.recoveryHistory(query);
      if (page === null || typeof page !== 'object') throw new Error(ownFailure(NO_HISTORY_REPLY));
      if (page !== answered) {
        answered = page;
        shaped = { commands: list(page.commands), runs: list(page.runs), storageError: typeof page.storageError === 'string' ? page.storageError : null };
      }
      return shaped;
    },
    context: (id) => backend.recoveryContext(id),
    runAgain: (id, confirmed = false) => backend.recoveryRunAgain(id, confirmed),
    pin: (port, id, pinned) => backend.recoveryPinCommand(port, id, pinned),
    removeRun: (id) => backend.recoveryRemoveRun(id),
    profile: (project) => backend.recoveryProfile(project),
    saveProfile: (profile) => backend.recoverySaveProfile(profile),
    testProfile: (project, port) => backend.recoveryTestProfile(project, port),
    status: (id) => backend.recoveryStatus(id),
    inspect: (id) => backend.recoveryInspect(id),
    terminal: (directory) => backend.recoveryTerminal(directory),
  };
}

export const useRecoveryClient = (backend) => useMemo(() => createRecoveryClient(backend), [backend]);
