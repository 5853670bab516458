// The one place that touches the bridge the desktop window injects before the page loads.
// Everything else reaches the backend through backend/ipc.js.

export function windowBridge(global = globalThis) {
  const bridge = global.__KELVANE__;
  if (!bridge || typeof bridge.invoke !== 'function') return null;
  return bridge;
}

export function isDesktopWindow(global = globalThis) {
  return windowBridge(global) !== null;
}

export function hostPlatform(global = globalThis) {
  const bridge = windowBridge(global);
  return bridge && typeof bridge.platform === 'string' ? bridge.platform : 'browser';
}

/** Whether the window's bridge object is there at all, usable or not. */
export function hasDesktopMarker(global = globalThis) {
  return global.__KELVANE__ !== undefined && global.__KELVANE__ !== null;
}
