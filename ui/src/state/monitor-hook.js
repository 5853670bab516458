// Binds the port monitor to the page: one monitor for the page's life, its state as page state,
// its period following the refresh interval preference.
import { useEffect, useMemo, useState } from 'preact/hooks';
import { createPortMonitor } from '../logic/monitor.js';

export function usePortMonitor(backend, storage, refreshInterval) {
  const monitor = useMemo(
    () => createPortMonitor({ backend, storage, inWindow: backend.kind === 'window', interval: refreshInterval }),
    [backend, storage],
  );
  const [state, setState] = useState(monitor.getState());
  useEffect(() => {
    const unsubscribe = monitor.subscribe(setState);
    monitor.start();
    return () => {
      unsubscribe();
      monitor.stop();
    };
  }, [monitor]);
  useEffect(() => monitor.setInterval(refreshInterval), [monitor, refreshInterval]);
  return { ...state, refresh: monitor.refresh, setPaused: monitor.setPaused };
}
