// The actions on one port entry: open, requestAction, perform, reveal, the terminal at its
// directory and the context menu. One stable set per page, reading the newest app state and
// stores through a reference, and handed down like a store.
import { useMemo, useRef } from 'preact/hooks';
import { isDevPort } from '../logic/ports.js';
import { errorText } from '../logic/errors.js';
import {
  LAUNCH_UNKNOWN, PROTECTED_REFUSAL, isControllable, isRecovery, menuAnchor, needsConfirmation, stopToast,
} from '../logic/actions.js';

export function useProcessActions({ app, backend, monitor, projects }) {
  const latest = useRef(null);
  latest.current = { app, backend, monitor, projects };
  return useMemo(() => {
    const current = () => latest.current;

    async function doOpen(entry) {
      const { app, backend } = current();
      try {
        await backend.openPort(entry.port, app.settings.protocol);
      } catch (error) {
        app.notify(errorText(error), true);
      }
    }

    async function run(entry, action) {
      const { backend } = current();
      if (!isControllable(entry)) throw new Error(PROTECTED_REFUSAL);
      if (isRecovery(action)) {
        if (!entry.restartable) throw new Error(entry.restartReason);
        if (!entry.launch || !entry.startedAt) throw new Error(LAUNCH_UNKNOWN);
        const status = await backend.recoveryRestart(
          entry.launch.id, { pid: entry.pid, startedAt: entry.startedAt }, entry.port, action === 'relaunch',
        );
        return status?.message ?? '';
      }
      await backend.controlProcess(entry.pid, entry.startedAt, action);
      return stopToast(action, entry, backend.kind === 'window');
    }

    async function perform(entry, action) {
      current().app.setActing(true);
      try {
        const message = await run(entry, action);
        current().app.setSelectedEntry(null);
        current().app.setConfirmation(null);
        await current().monitor.refresh();
        current().app.notify(message);
      } catch (error) {
        current().app.notify(errorText(error), true);
      } finally {
        current().app.setActing(false);
      }
    }

    function requestAction(entry, action) {
      const { app } = current();
      if (!isControllable(entry)) {
        app.notify(PROTECTED_REFUSAL, true);
        return;
      }
      if (needsConfirmation(entry, action, app.settings.confirmKill)) app.setConfirmation({ entry, action });
      else perform(entry, action);
    }

    async function reveal(entry) {
      const { app, backend } = current();
      try {
        await backend.revealExecutable(entry.pid, entry.startedAt);
      } catch (error) {
        app.notify(errorText(error), true);
      }
    }

    return {
      inspect: (entry) => current().app.setSelectedEntry(entry),
      toggleFavorite: (port) => current().app.toggleFavorite(port),
      open: (entry) => (isDevPort(entry) ? doOpen(entry) : current().app.setManualOpen(entry)),
      doOpen,
      requestAction,
      perform,
      reveal,
      // Rejects with the backend's text; the context menu shows it in place.
      openTerminal: (directory) => current().backend.recoveryTerminal(directory),
      menu: (entry, x, y) => current().app.setMenu({ entry, ...menuAnchor(x, y, window.innerWidth, window.innerHeight) }),
      openProject: (entry) => entry.project && current().projects.open(entry.project),
    };
  }, []);
}
