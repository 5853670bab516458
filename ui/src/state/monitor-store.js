// The monitor store: the port monitor bound to the page. One monitor for the page's life, its
// period following the refresh interval preference. The store handed down holds what the screens
// draw from (ports, paused, error, whether a scan has succeeded) and changes only when one of
// those does, so a scan that brings nothing new draws nothing but the two things that move with
// every scan, each read through its own hook: the time of the last scan (the status bar) and the
// scan in flight (the Refresh button).
import { useEffect, useMemo, useState } from 'preact/hooks';
import { createPortMonitor } from '../logic/monitor.js';
import { useSourceValue } from './source-value.js';

export function scanningStatus(monitor) {
  if (monitor.error !== null) return 'Scan unavailable';
  if (monitor.paused) return 'Updates paused';
  return 'Live';
}

const drawnFields = (state) => ({ ports: state.ports, paused: state.paused, error: state.error, scanned: state.lastScan !== null });
const sameFields = (a, b) => a.ports === b.ports && a.paused === b.paused && a.error === b.error && a.scanned === b.scanned;

export function useMonitorStore({ backend, storage, refreshInterval }) {
  const monitor = useMemo(() => createPortMonitor({ backend, storage, interval: refreshInterval }), [backend, storage]);
  const [fields, setFields] = useState(() => drawnFields(monitor.getState()));
  useEffect(() => {
    const unsubscribe = monitor.subscribe((state) => {
      const next = drawnFields(state);
      setFields((current) => (sameFields(current, next) ? current : next));
    });
    monitor.start();
    return () => {
      unsubscribe();
      monitor.stop();
    };
  }, [monitor]);
  useEffect(() => monitor.setInterval(refreshInterval), [monitor, refreshInterval]);
  return useMemo(
    () => ({ ...fields, status: scanningStatus(fields), refresh: monitor.refresh, setPaused: monitor.setPaused, source: monitor }),
    [fields, monitor],
  );
}

/** One value of the monitor's state, drawn again only when it changes (lastScan, scanning). */
export function useMonitorValue(store, pick) {
  return useSourceValue(store.source, pick);
}
