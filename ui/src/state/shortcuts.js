// The one key listener on the window for the page's life.
import { useEffect, useRef } from 'preact/hooks';
import { shortcutFor } from '../logic/shortcuts.js';

export function useShortcuts(app) {
  const appRef = useRef(app);
  appRef.current = app;
  useEffect(() => {
    function onKey(event) {
      const shortcut = shortcutFor(event);
      if (!shortcut) return;
      const current = appRef.current;
      if (shortcut === 'escape') {
        current.setMenu(null);
        current.setFiltersOpen(false);
        return;
      }
      event.preventDefault();
      if (shortcut === 'palette') current.setPalette((open) => !open);
      else if (shortcut === 'refresh') current.monitor.refresh();
      else if (shortcut === 'settings') current.navigate('Settings');
      else if (shortcut === 'search') {
        current.navigate('Ports');
        requestAnimationFrame(() => window.dispatchEvent(new Event('kelvane:focus-search')));
      }
    }
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);
}
