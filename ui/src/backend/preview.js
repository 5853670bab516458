// The backend of the browser preview: the page outside the desktop window. It calls no command.
// Its sample data and simulated actions are filled in with the preview itself; until then it
// answers scans with an empty list and refuses actions.

function unavailable() {
  return Promise.reject(new Error('Error: This action is only available in the desktop app.'));
}

export function createPreviewBackend() {
  return {
    kind: 'preview',
    platform: typeof navigator !== 'undefined' && /mac/i.test(navigator.platform ?? '') ? 'macos' : 'browser',
    call: unavailable,
    listen: () => () => {},
    async writeText(text) {
      await navigator.clipboard.writeText(text);
    },
    scanPorts: async () => [],
    openPort: unavailable,
    timelineMonitoring: async () => null,
    timelineQuery: unavailable,
    timelineConfigure: unavailable,
    projectApplications: async () => ({ editors: [], terminals: [] }),
    controlProcess: unavailable,
    revealExecutable: () => Promise.reject(new Error('Reveal executable is available in the desktop application.')),
    recoveryRestart: unavailable,
    recoveryTerminal: unavailable,
  };
}
