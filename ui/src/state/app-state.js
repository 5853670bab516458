// The page-wide state handed to every screen: the page, preferences, the port monitor, the
// ports panel's search, scope and sort, the open overlays and the toast.
import { createContext } from 'preact';
import { useCallback, useContext, useMemo, useState } from 'preact/hooks';
import { FAVORITES_KEY, SETTINGS_KEY, toggleFavoriteList, validateFavorites, validateSettings } from '../logic/settings.js';
import { useStoredState } from './stored-state.js';
import { usePortMonitor } from './monitor-hook.js';
import { useDetectedApplications } from './detected-applications.js';
import { useProjectStore } from './project-store.js';

export const PAGES = ['Overview', 'Ports', 'Processes', 'Projects', 'Favorites', 'History', 'Conflict Autopilot', 'Check Port', 'Settings'];
export const CLIPBOARD_DENIED = 'Clipboard access was denied. Check this app’s clipboard permissions.';

export const AppContext = createContext(null);
export const useApp = () => useContext(AppContext);

export function scanningStatus(monitor) {
  if (monitor.error !== null) return 'Scan unavailable';
  if (monitor.paused) return 'Updates paused';
  return 'Live';
}

export function useAppState({ backend, storage }) {
  const [settings, setSettings] = useStoredState(storage, SETTINGS_KEY, validateSettings);
  const [favorites, setFavorites] = useStoredState(storage, FAVORITES_KEY, validateFavorites);
  const monitor = usePortMonitor(backend, storage, settings.refreshInterval);
  const detectedApplications = useDetectedApplications(backend);

  const [page, setPage] = useState('Ports');
  const [query, setQuery] = useState('');
  const [filter, setFilter] = useState('All');
  const [sortState, setSortState] = useState({ sort: 'port', ascending: true });
  const [selectedEntry, setSelectedEntry] = useState(null);
  const [palette, setPalette] = useState(false);
  const [help, setHelp] = useState(false);
  const [filtersOpen, setFiltersOpen] = useState(false);
  const [menu, setMenu] = useState(null);
  const [toast, setToast] = useState(null);
  const [historyPort, setHistoryPort] = useState(null);
  const [confirmation, setConfirmation] = useState(null);
  const [manualOpen, setManualOpen] = useState(null);
  const [acting, setActing] = useState(false);

  const navigate = useCallback((next) => {
    setPage(next);
    setQuery('');
    setFilter('All');
    setSelectedEntry(null);
    setFiltersOpen(false);
  }, []);

  const notify = useCallback((message, error = false) => setToast({ message, error, shownAt: Date.now() }), []);

  const copy = useCallback(
    async (text, label) => {
      try {
        await backend.writeText(text);
        notify(`${label} copied to clipboard`);
      } catch {
        notify(CLIPBOARD_DENIED, true);
      }
    },
    [backend, notify],
  );

  const updateSetting = useCallback((key, value) => setSettings((current) => ({ ...current, [key]: value })), [setSettings]);
  const toggleFavorite = useCallback((port) => setFavorites((current) => toggleFavoriteList(current, port)), [setFavorites]);

  const openTimelineForPort = useCallback(
    (port) => {
      setHistoryPort(port);
      setSelectedEntry(null);
      navigate('History');
    },
    [navigate],
  );

  const projects = useProjectStore({ backend, storage, monitor, settings, notify, navigate, setQuery, applications: detectedApplications });

  // The drawer follows its entry by id; while the id is missing the last copy stays shown.
  const shownEntry = useMemo(() => {
    if (!selectedEntry) return null;
    return monitor.ports.find((entry) => entry.id === selectedEntry.id) ?? selectedEntry;
  }, [selectedEntry, monitor.ports]);

  return {
    backend,
    platform: backend.platform,
    inWindow: backend.kind === 'window',
    page,
    navigate,
    settings,
    setSettings,
    detectedApplications,
    updateSetting,
    favorites,
    toggleFavorite,
    monitor,
    scanningStatus: scanningStatus(monitor),
    query,
    setQuery,
    filter,
    setFilter,
    sort: sortState.sort,
    ascending: sortState.ascending,
    setSort: setSortState,
    selectedEntry: shownEntry,
    setSelectedEntry,
    palette,
    setPalette,
    help,
    setHelp,
    filtersOpen,
    setFiltersOpen,
    menu,
    setMenu,
    toast,
    setToast,
    notify,
    copy,
    historyPort,
    setHistoryPort,
    confirmation,
    setConfirmation,
    manualOpen,
    setManualOpen,
    acting,
    setActing,
    openTimelineForPort,
    projects,
  };
}
