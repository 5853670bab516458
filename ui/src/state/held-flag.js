// A flag that turns on only once it has stayed on for a while, and off at once. The heading's
// Refresh button uses it for the scan in flight: a scan that answers within a moment would
// otherwise blink the button dim and start its spinner every couple of seconds.
import { useEffect, useState } from 'preact/hooks';

export const SCAN_BUSY_DELAY_MS = 250;

export function useHeldFlag(value, delayMs) {
  const [held, setHeld] = useState(false);
  useEffect(() => {
    if (!value) {
      setHeld(false);
      return undefined;
    }
    const timer = setTimeout(() => setHeld(true), delayMs);
    return () => clearTimeout(timer);
  }, [value, delayMs]);
  return value && held;
}
