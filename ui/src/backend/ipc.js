// The backend as the desktop window offers it: every command goes through the bridge's invoke,
// which rejects with the backend's own error text.
import { windowBridge } from '../host.js';

function rejectionText(error) {
  if (typeof error === 'string') return error;
  if (error && typeof error.message === 'string') return error.message;
  return String(error);
}

export function createIpcBackend(bridge = windowBridge()) {
  if (!bridge) throw new Error('The desktop bridge is not available.');

  async function call(cmd, args = {}) {
    try {
      return await bridge.invoke(cmd, args);
    } catch (error) {
      throw new Error(rejectionText(error));
    }
  }

  return {
    kind: 'window',
    platform: bridge.platform,
    call,
    listen(event, callback) {
      const unlisten = bridge.listen(event, callback);
      return typeof unlisten === 'function' ? unlisten : () => {};
    },
    writeText(text) {
      return Promise.resolve(bridge.writeText(text));
    },
  };
}
