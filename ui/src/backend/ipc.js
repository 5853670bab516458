// The backend as the desktop window offers it. Every operation is one named command with one
// argument object; a rejection carries the backend's own error text, unchanged.
// backend/preview.js offers the same interface for the browser preview.
import { windowBridge } from '../host.js';

function rejectionText(error) {
  if (typeof error === 'string') return error;
  if (error && typeof error.message === 'string') return error.message;
  return String(error);
}

export function createIpcBackend(bridge = windowBridge()) {
  if (!bridge) throw new Error('Error: The desktop bridge is not available.');

  async function call(cmd, args = {}) {
    try {
      return await bridge.invoke(cmd, args);
    } catch (error) {
      throw new Error(rejectionText(error));
    }
  }

  return {
    kind: 'window',
    platform: typeof bridge.platform === 'string' ? bridge.platform : 'linux',
    call,
    // The bridge hands each listener {event, payload}; screens receive the payload alone.
    listen(event, callback) {
      const unlisten = bridge.listen(event, (message) => callback(message ? message.payload : undefined));
      return typeof unlisten === 'function' ? unlisten : () => {};
    },
    async writeText(text) {
      await bridge.writeText(text);
    },
    scanPorts: (recordHistory) => call('scan_ports', { recordHistory }),
    openPort: (port, protocol) => call('open_port', { port, protocol }),
    timelineMonitoring: (enabled) => call('timeline_monitoring', { enabled }),
    timelineQuery: (query) => call('timeline_query', { query }),
    timelineConfigure: (config) => call('timeline_configure', { config }),
    projectApplications: () => call('project_applications', {}),
    controlProcess: (pid, startedAt, action) => call('control_process', { pid, startedAt: startedAt ?? null, action }),
    revealExecutable: (pid, startedAt) => call('reveal_executable', { pid, startedAt: startedAt ?? null }),
    recoveryRestart: (id, identity, port, force) => call('recovery_restart', { id, identity, port, force }),
    recoveryTerminal: (directory) => call('recovery_terminal', { directory }),
  };
}
