// A flag that turns on only once it has stayed on for a while, and off at once. The heading's
// Refresh button uses it for the scan in flight: a scan that answers within a moment would
// otherwise blink the button dim and start its spinner every couple of seconds.
// The timer is set in a layout effect: it touches nothing of the layout, and a passive effect
// waits for an animation frame, which the page would then ask for on each of a scan's two changes.
import { useLayoutEffect, useState } from 'preact/hooks';

export const SCAN_BUSY_DELAY_MS = 250;

export function useHeldFlag(value, delayMs) {
  const [held, setHeld] = useState(false);
  useLayoutEffect(() => {
    if (!value) {
      setHeld(false);
      return undefined;
    }
    const timer = setTimeout(() => setHeld(true), delayMs);
    return () => clearTimeout(timer);
  }, [value, delayMs]);
  return value && held;
}
