// The autopilot store: the one autopilot controller of the page, made by the page root and
// handed to the Conflict Autopilot screen, the conflict banner and the sidebar. It changes only
// when the snapshot, the error or the busy flag does, so a poll that brings nothing new draws
// nothing.
import { useEffect, useMemo, useState } from 'preact/hooks';
import { createAutopilotController, sidebarCount } from '../logic/autopilot.js';

export function useAutopilotStore({ backend, storage, inWindow, monitor }) {
  const controller = useMemo(
    () => createAutopilotController({ backend, storage, inWindow, refreshScan: () => monitor.source.refresh() }),
    [backend, storage, inWindow],
  );
  const [state, setState] = useState(() => controller.getState());
  useEffect(() => {
    const unsubscribe = controller.subscribe(setState);
    controller.start();
    return () => {
      unsubscribe();
      controller.stop();
    };
  }, [controller]);
  return useMemo(() => ({
    ...state,
    count: sidebarCount(state.snapshot),
    inWindow,
    run: controller.run,
    toggle: controller.toggle,
    simulate: controller.simulate,
    clearError: controller.clearError,
  }), [state, controller, inWindow]);
}
