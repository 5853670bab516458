// The actions that rows of port entries offer, as one stable set of handlers per page.
import { useMemo, useRef } from 'preact/hooks';
import { isDevPort } from '../logic/ports.js';

export function useRowHandlers(app) {
  const appRef = useRef(app);
  appRef.current = app;
  return useMemo(() => {
    const current = () => appRef.current;
    async function doOpen(entry) {
      const { backend, settings, notify } = current();
      try {
        await backend.openPort(entry.port, settings.protocol);
      } catch (error) {
        notify(error.message, true);
      }
    }
    return {
      inspect: (entry) => current().setSelectedEntry(entry),
      toggleFavorite: (port) => current().toggleFavorite(port),
      open: (entry) => (isDevPort(entry) ? doOpen(entry) : doOpen(entry)),
      doOpen,
      requestAction: () => {},
      menu: () => {},
      openProject: () => {},
    };
  }, []);
}
