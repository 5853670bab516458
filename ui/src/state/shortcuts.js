// The one key listener on the window for the page's life.
import { useEffect, useRef } from 'preact/hooks';
import { editsText, shortcutFor } from '../logic/shortcuts.js';

export function useShortcuts(app, monitor) {
  const latest = useRef(null);
  latest.current = { app, monitor };
  useEffect(() => {
    function onKey(event) {
      const shortcut = shortcutFor(event);
      if (!shortcut) return;
      const current = latest.current;
      if (shortcut === 'escape') {
        current.app.setMenu(null);
        current.app.setFiltersOpen(false);
        return;
      }
      if (shortcut === 'select-all') {
        if (!editsText(event.target)) event.preventDefault();
        return;
      }
      event.preventDefault();
      if (shortcut === 'palette') current.app.setPalette((open) => !open);
      else if (shortcut === 'refresh') current.monitor.refresh();
      else if (shortcut === 'settings') current.app.navigate('Settings');
      else if (shortcut === 'search') {
        current.app.navigate('Ports');
        requestAnimationFrame(() => window.dispatchEvent(new Event('kelvane:focus-search')));
      }
    }
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);
}
