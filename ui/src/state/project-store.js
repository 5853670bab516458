// The project store: the recent projects from the backend's project engine (polled every
// 1.5 s inside the window, kept in local storage in the preview), the detected applications,
// the selected project of the details drawer and the project actions. The detected
// applications are asked for once by the page (detected-applications.js).
import { useCallback, useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { readStored, writeStored } from '../logic/storage.js';
import {
  PREVIEW_PROJECTS_KEY,
  actionNotice,
  editorLabel,
  effectiveEditor,
  observePreviewEntries,
  validatePreviewProjects,
} from '../logic/projects.js';

export const SNAPSHOT_INTERVAL_MS = 1500;
export const PREVIEW_ONLY = 'Preview only. Project applications open in the desktop app.';

function loadPreview(storage) {
  try {
    return validatePreviewProjects(JSON.parse(readStored(storage, PREVIEW_PROJECTS_KEY) ?? '[]'));
  } catch {
    return [];
  }
}

export function useProjectStore({ backend, storage, monitor, settings, notify, navigate, setQuery, applications }) {
  const inWindow = backend.kind === 'window';
  const [projects, setProjects] = useState(() => (inWindow ? [] : loadPreview(storage)));
  const [resolving, setResolving] = useState(false);
  const [storageError, setStorageError] = useState(null);
  const [snapshotError, setSnapshotError] = useState(null);
  const [selected, setSelected] = useState(null);

  const live = useRef(true);
  const lastSnapshot = useRef(null);
  const latest = useRef({});
  latest.current = { settings, notify, monitor, selected, applications };

  const snapshot = useCallback(async () => {
    try {
      const answer = await backend.call('projects_snapshot', {});
      if (!live.current) return;
      // An unchanged list keeps its old array, so a poll that brings nothing new draws nothing.
      const next = Array.isArray(answer?.projects) ? answer.projects : [];
      const text = JSON.stringify(next);
      if (text !== lastSnapshot.current) {
        lastSnapshot.current = text;
        setProjects(next);
      }
      setResolving(answer?.resolving === true);
      setStorageError(typeof answer?.storageError === 'string' ? answer.storageError : null);
      setSnapshotError(null);
    } catch (error) {
      if (live.current) setSnapshotError(error.message);
    }
  }, [backend]);

  useEffect(() => {
    live.current = true;
    if (!inWindow) return () => { live.current = false; };
    snapshot();
    const timer = setInterval(snapshot, SNAPSHOT_INTERVAL_MS);
    return () => {
      live.current = false;
      clearInterval(timer);
    };
  }, [backend, inWindow, snapshot]);

  // The preview derives its list from the sample scans and keeps it in local storage.
  useEffect(() => {
    if (inWindow) return;
    setProjects((current) => observePreviewEntries(current, monitor.ports, Math.floor(Date.now() / 1000)));
  }, [inWindow, monitor.ports]);
  const firstWrite = useRef(true);
  useEffect(() => {
    if (inWindow) return;
    if (firstWrite.current) {
      firstWrite.current = false;
      return;
    }
    writeStored(storage, PREVIEW_PROJECTS_KEY, JSON.stringify(projects));
  }, [inWindow, storage, projects]);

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
          tell(error.message, true);
        }
        return;
      }
      if (!inWindow) {
        tell(PREVIEW_ONLY);
        return;
      }
      try {
        await backend.call('project_action', {
          root: identity.rootPath,
          action: id,
          preference: id === 'editor' ? current.preferredEditor : current.preferredTerminal,
          custom: current.customEditor === '' ? null : current.customEditor,
        });
        const label = editorLabel(effectiveEditor(current.preferredEditor, latest.current.applications));
        tell(actionNotice(id, identity.name, label));
      } catch (error) {
        tell(error.message, true);
      }
    },
    [backend, inWindow],
  );

  const pin = useCallback(
    async (identity, pinned) => {
      if (!inWindow) {
        setProjects((current) => current.map((project) => (project.identity.rootPath === identity.rootPath ? { ...project, pinned } : project)));
        return;
      }
      try {
        await backend.call('project_pin', { root: identity.rootPath, pinned });
        await snapshot();
      } catch (error) {
        latest.current.notify(error.message, true);
      }
    },
    [backend, inWindow, snapshot],
  );

  const forget = useCallback(
    async (identity) => {
      if (!inWindow) {
        setProjects((current) => current.filter((project) => project.identity.rootPath !== identity.rootPath));
      } else {
        try {
          await backend.call('project_forget', { root: identity.rootPath });
          await snapshot();
        } catch (error) {
          latest.current.notify(error.message, true);
          return;
        }
      }
      setSelected(null);
    },
    [backend, inWindow, snapshot],
  );

  const refresh = useCallback(
    async (identity) => {
      try {
        if (inWindow && identity) {
          const answer = await backend.call('project_refresh', { root: identity.rootPath });
          setSelected((current) => (current && answer && current.rootPath === answer.rootPath ? answer : current));
          await snapshot();
          return;
        }
        if (inWindow) await backend.call('projects_refresh', {});
        await latest.current.monitor.refresh();
        if (inWindow) await snapshot();
      } catch (error) {
        latest.current.notify(error.message, true);
      }
    },
    [backend, inWindow, snapshot],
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
      projects,
      resolving,
      storageError,
      error: snapshotError ?? storageError,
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
    [projects, resolving, storageError, snapshotError, monitor.ports, selected, open, close, action, pin, forget, refresh, editor, editorName, showPorts, applications],
  );
}
