// The project store: the recent projects from the backend (polled every 1.5 s), the editors and
// terminals found on this machine (detected-applications.js), the selected project of the
// details drawer and the project actions. Made beside the app state and handed down to the
// screens and components that show projects. The list moves on with nearly every poll (each
// project's last observation), so it is not part of the store itself: only what draws it reads it,
// through useProjectList, and a poll redraws those alone rather than the whole page.
import { useCallback, useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { actionNotice, editorLabel, effectiveEditor } from '../logic/projects.js';
import { errorText } from '../logic/errors.js';
import { useDetectedApplications } from './detected-applications.js';
import { useSourceValue } from './source-value.js';

export const SNAPSHOT_INTERVAL_MS = 1500;
export const PREVIEW_ONLY = 'Preview only. Project applications open in the desktop app.';

export function useProjectStore({ backend, monitor, settings, notify, navigate, setQuery }) {
  const applications = useDetectedApplications(backend);
  const list = useMemo(() => createProjectList(), []);
  const [selected, setSelected] = useState(null);

  const live = useRef(true);
  const lastSnapshot = useRef(null);
  const latest = useRef({});
  latest.current = { settings, notify, monitor, selected, applications };

  const snapshot = useCallback(async () => {
    try {
      const answer = await backend.projectsSnapshot();
      if (!live.current) return;
      // An unchanged list keeps its old array, so a poll that brings nothing new draws nothing.
      const next = Array.isArray(answer?.projects) ? answer.projects : [];
      const text = JSON.stringify(next);
      let projects = list.getState().projects;
      if (text !== lastSnapshot.current) {
        lastSnapshot.current = text;
        projects = next;
      }
      list.set({
        projects,
        resolving: answer?.resolving === true,
        storageError: typeof answer?.storageError === 'string' ? answer.storageError : null,
        snapshotError: null,
      });
    } catch (error) {
      if (live.current) list.set({ ...list.getState(), snapshotError: errorText(error) });
    }
  }, [backend, list]);

  useEffect(() => {
    live.current = true;
    snapshot();
    const timer = setInterval(snapshot, SNAPSHOT_INTERVAL_MS);
    return () => {
      live.current = false;
      clearInterval(timer);
    };
  }, [backend, snapshot]);

  const editor = effectiveEditor(settings.preferredEditor, applications);
  const editorName = editorLabel(editor);

  const action = useCallback(
    async (identity, id) => {
      const { settings: current, notify: tell } = latest.current;
      if (id === 'copy') {
        try {
          await backend.writeText(identity.rootPath);
          tell('Project path copied to clipboard');
        } catch (error) {
          tell(errorText(error), true);
        }
        return;
      }
      // The preview answers with a calm notice of its own rather than a failure.
      if (backend.kind !== 'window') {
        tell(PREVIEW_ONLY);
        return;
      }
      try {
        await backend.projectAction(
          identity.rootPath,
          id,
          id === 'editor' ? current.preferredEditor : current.preferredTerminal,
          current.customEditor === '' ? null : current.customEditor,
        );
        const label = editorLabel(effectiveEditor(current.preferredEditor, latest.current.applications));
        tell(actionNotice(id, identity.name, label));
      } catch (error) {
        tell(errorText(error), true);
      }
    },
    [backend],
  );

  const pin = useCallback(
    async (identity, pinned) => {
      try {
        await backend.projectPin(identity.rootPath, pinned);
        await snapshot();
      } catch (error) {
        latest.current.notify(errorText(error), true);
      }
    },
    [backend, snapshot],
  );

  const forget = useCallback(
    async (identity) => {
      try {
        await backend.projectForget(identity.rootPath);
        await snapshot();
      } catch (error) {
        latest.current.notify(errorText(error), true);
        return;
      }
      setSelected(null);
    },
    [backend, snapshot],
  );

  const refresh = useCallback(
    async (identity) => {
      try {
        if (identity) {
          const answer = await backend.projectRefresh(identity.rootPath);
          setSelected((current) => (current && answer && current.rootPath === answer.rootPath ? answer : current));
          await snapshot();
          return;
        }
        await backend.projectsRefresh();
        await latest.current.monitor.refresh();
        await snapshot();
      } catch (error) {
        latest.current.notify(errorText(error), true);
      }
    },
    [backend, snapshot],
  );

  const open = useCallback((identity) => setSelected(identity), []);
  const close = useCallback(() => setSelected(null), []);
  const showPorts = useCallback(
    (identity) => {
      navigate('Ports');
      setQuery(identity.rootPath);
    },
    [navigate, setQuery],
  );

  return useMemo(
    () => ({
      list,
      ports: monitor.ports,
      selected,
      open,
      close,
      action,
      pin,
      forget,
      refresh,
      editor,
      editorName,
      showPorts,
      applications,
    }),
    [list, monitor.ports, selected, open, close, action, pin, forget, refresh, editor, editorName, showPorts, applications],
  );
}

const whole = (state) => state;
const EMPTY_LIST = Object.freeze({ projects: [], resolving: false, storageError: null, snapshotError: null });

function sameList(a, b) {
  return a.projects === b.projects && a.resolving === b.resolving && a.storageError === b.storageError && a.snapshotError === b.snapshotError;
}

/** The list as the last poll left it, and who to tell when a poll changes it. */
function createProjectList() {
  let current = EMPTY_LIST;
  const listeners = new Set();
  return {
    getState: () => current,
    set(next) {
      if (sameList(current, next)) return;
      current = next;
      for (const listener of listeners) listener(current);
    },
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  };
}

/**
 * The store's project list, drawn again when a poll changes it: `projects` (recent and pinned),
 * `resolving`, `storageError`, and `error`, the failure of the last poll or else the storage error.
 */
export function useProjectList(store) {
  const value = useSourceValue(store.list, whole);
  return useMemo(
    () => ({ projects: value.projects, resolving: value.resolving, storageError: value.storageError, error: value.snapshotError ?? value.storageError }),
    [value],
  );
}
