// The monitor store: the port monitor bound to the page. One monitor for the page's life, its
// state (ports, paused, scanning, error, last scan) as page state, its period following the
// refresh interval preference. The frame, the port screens and the other stores read it as it
// is handed down to them.
import { useEffect, useMemo, useState } from 'preact/hooks';
import { createPortMonitor } from '../logic/monitor.js';

export function scanningStatus(monitor) {
  if (monitor.error !== null) return 'Scan unavailable';
  if (monitor.paused) return 'Updates paused';
  return 'Live';
}

export function useMonitorStore({ backend, storage, refreshInterval }) {
  const monitor = useMemo(() => createPortMonitor({ backend, storage, interval: refreshInterval }), [backend, storage]);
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
  return useMemo(
    () => ({ ...state, status: scanningStatus(state), refresh: monitor.refresh, setPaused: monitor.setPaused }),
    [state, monitor],
  );
}
