// The app state: what the page itself holds, apart from the areas' stores. Navigation (the page,
// the ports panel's search, scope and sort, the timeline's port), the open overlays (drawer,
// palette, help, menu, confirmations, the toast) and the preferences (settings, favorites).
// Every screen reads it through useApp(). The areas' stores (monitor-store.js, project-store.js,
// and each later area its own) are made beside it in app.js and handed down to the screens and
// components that show them; they never live in here.
import { createContext } from 'preact';
import { useCallback, useContext, useMemo, useRef, useState } from 'preact/hooks';
import { FAVORITES_KEY, SETTINGS_KEY, toggleFavoriteList, validateFavorites, validateSettings } from '../logic/settings.js';
import { useStoredState } from './stored-state.js';

export const PAGES = ['Overview', 'Ports', 'Processes', 'Projects', 'Favorites', 'History', 'Conflict Autopilot', 'Check Port', 'Settings'];
export const CLIPBOARD_DENIED = 'Clipboard access was denied. Check this app’s clipboard permissions.';

export const AppContext = createContext(null);
export const useApp = () => useContext(AppContext);

/**
 * `reporting` (browser preview only): {configured, pageChanged(name)}, the usage-reporting hook
 * told of every page the user goes to; without it nothing is reported.
 */
export function useAppState({ backend, storage, reporting = null }) {
  const reportingRef = useRef(reporting);
  reportingRef.current = reporting;
  const [settings, setSettings] = useStoredState(storage, SETTINGS_KEY, validateSettings);
  const [favorites, setFavorites] = useStoredState(storage, FAVORITES_KEY, validateFavorites);

  const [page, setPage] = useState('Ports');
  const [query, setQuery] = useState('');
  const [filter, setFilter] = useState('All');
  const [sortState, setSortState] = useState({ sort: 'port', ascending: true });
  const [historyPort, setHistoryPort] = useState(null);

  const [selectedEntry, setSelectedEntry] = useState(null);
  const [palette, setPalette] = useState(false);
  const [help, setHelp] = useState(false);
  const [filtersOpen, setFiltersOpen] = useState(false);
  const [menu, setMenu] = useState(null);
  const [toast, setToast] = useState(null);
  const [confirmation, setConfirmation] = useState(null);
  const [manualOpen, setManualOpen] = useState(null);
  // A recorded command waiting for the user's review: {command, confirm}.
  const [commandConfirmation, setCommandConfirmation] = useState(null);
  const [acting, setActing] = useState(false);

  const navigate = useCallback((next) => {
    setPage(next);
    try {
      reportingRef.current?.pageChanged(next);
    } catch {
      // Reporting never interrupts the page.
    }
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

  // One object per change of what it holds, so that a drawing of the frame for another reason (a
  // scan, a poll) leaves every reader of the app state alone.
  return useMemo(() => ({
    platform: backend.platform,
    // Only for the texts that read differently in the browser preview; what the preview does
    // differently lives in backend/preview.js.
    inWindow: backend.kind === 'window',
    // A preview built with usage reporting says so in place of its "no telemetry" texts.
    reportsUsage: backend.kind !== 'window' && reporting?.configured === true,

    // Navigation
    page,
    navigate,
    query,
    setQuery,
    filter,
    setFilter,
    sort: sortState.sort,
    ascending: sortState.ascending,
    setSort: setSortState,
    historyPort,
    setHistoryPort,
    openTimelineForPort,

    // Overlays
    selectedEntry,
    setSelectedEntry,
    palette,
    setPalette,
    help,
    setHelp,
    filtersOpen,
    setFiltersOpen,
    menu,
    setMenu,
    confirmation,
    setConfirmation,
    manualOpen,
    setManualOpen,
    commandConfirmation,
    setCommandConfirmation,
    acting,
    setActing,
    toast,
    setToast,
    notify,
    copy,

    // Preferences
    settings,
    updateSetting,
    favorites,
    toggleFavorite,
  }), [
    backend, reporting, page, navigate, query, filter, sortState, historyPort, openTimelineForPort, selectedEntry, palette, help,
    filtersOpen, menu, confirmation, manualOpen, commandConfirmation, acting, toast, notify, copy, settings, updateSetting, favorites, toggleFavorite,
  ]);
}
