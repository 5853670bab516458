// The actions on one port entry: open, requestAction, perform, reveal and the context menu.
// One stable set per page, reading the newest app state through a reference.
import { useMemo, useRef } from 'preact/hooks';
import { isDevPort } from '../logic/ports.js';
import {
  LAUNCH_UNKNOWN, PROTECTED_REFUSAL, RECOVERY_IN_PREVIEW, isControllable, isRecovery, menuAnchor, needsConfirmation, stopToast,
} from '../logic/actions.js';

export function useProcessActions(app) {
  const appRef = useRef(app);
  appRef.current = app;
  return useMemo(() => {
    const current = () => appRef.current;

    async function doOpen(entry) {
      const { backend, settings, notify, inWindow } = current();
      if (!inWindow) {
        window.open(`${settings.protocol}://localhost:${entry.port}`, '_blank', 'noopener,noreferrer');
        return;
      }
      try {
        await backend.openPort(entry.port, settings.protocol);
      } catch (error) {
        notify(error.message, true);
      }
    }

    async function run(entry, action) {
      const { backend, inWindow } = current();
      if (!isControllable(entry)) throw new Error(PROTECTED_REFUSAL);
      if (isRecovery(action)) {
        if (!entry.restartable) throw new Error(entry.restartReason);
        if (!inWindow) throw new Error(RECOVERY_IN_PREVIEW);
        if (!entry.launch || !entry.startedAt) throw new Error(LAUNCH_UNKNOWN);
        const status = await backend.recoveryRestart(
          entry.launch.id, { pid: entry.pid, startedAt: entry.startedAt }, entry.port, action === 'relaunch',
        );
        return status?.message ?? '';
      }
      await backend.controlProcess(entry.pid, entry.startedAt, action);
      return stopToast(action, entry, inWindow);
    }

    async function perform(entry, action) {
      const app = current();
      app.setActing(true);
      try {
        const message = await run(entry, action);
        current().setSelectedEntry(null);
        current().setConfirmation(null);
        await current().monitor.refresh();
        current().notify(message);
      } catch (error) {
        current().notify(error.message, true);
      } finally {
        current().setActing(false);
      }
    }

    function requestAction(entry, action) {
      const app = current();
      if (!isControllable(entry)) {
        app.notify(PROTECTED_REFUSAL, true);
        return;
      }
      if (needsConfirmation(entry, action, app.settings.confirmKill)) app.setConfirmation({ entry, action });
      else perform(entry, action);
    }

    async function reveal(entry) {
      const { backend, notify } = current();
      try {
        await backend.revealExecutable(entry.pid, entry.startedAt);
      } catch (error) {
        notify(error.message, true);
      }
    }

    return {
      inspect: (entry) => current().setSelectedEntry(entry),
      toggleFavorite: (port) => current().toggleFavorite(port),
      open: (entry) => (isDevPort(entry) ? doOpen(entry) : current().setManualOpen(entry)),
      doOpen,
      requestAction,
      perform,
      reveal,
      menu: (entry, x, y) => current().setMenu({ entry, ...menuAnchor(x, y, window.innerWidth, window.innerHeight) }),
      openProject: (entry) => entry.project && current().projects.open(entry.project),
    };
  }, []);
}
