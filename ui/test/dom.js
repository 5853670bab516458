// A happy-dom window as the global document for component tests, and helpers to render the page.
import { Window } from 'happy-dom';

const window = new Window({ url: 'http://127.0.0.1/', width: 1440, height: 940 });
for (const name of ['window', 'document', 'navigator', 'HTMLElement', 'Node', 'Event', 'KeyboardEvent', 'MouseEvent', 'requestAnimationFrame', 'cancelAnimationFrame', 'getComputedStyle']) {
  const value = name === 'window' ? window : window[name];
  Object.defineProperty(globalThis, name, { value: typeof value === 'function' && name !== 'HTMLElement' && /^[a-z]/.test(name) ? value.bind(window) : value, configurable: true, writable: true });
}
globalThis.IS_REACT_ACT_ENVIRONMENT = true;

const { render } = await import('preact');
const { html } = await import('htm/preact');
const { act } = await import('preact/test-utils');
const { App } = await import('../src/app.js');

export { act, html, window };

export async function flush() {
  for (let i = 0; i < 5; i += 1) {
    await act(async () => {
      await new Promise((resolve) => setImmediate(resolve));
    });
  }
}

/**
 * Waits on real time until `check()` holds, with the page's updates flushed before each look;
 * throws, naming `what`, once a minute has passed without it (a patience, not a time bound).
 */
export async function until(check, what) {
  const patience = Date.now() + 60000;
  for (;;) {
    await flush();
    if (check()) return;
    if (Date.now() > patience) throw new Error(`timed out waiting until ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

/** Renders the whole page into a fresh root with the given backend and storage. */
export async function renderApp({ backend, storage, reporting = null }) {
  document.body.innerHTML = '<div id="root"></div>';
  const root = document.getElementById('root');
  await act(() => {
    render(html`<${App} backend=${backend} storage=${storage} reporting=${reporting} />`, root);
  });
  await flush();
  return {
    root,
    text: () => root.textContent,
    $: (selector) => root.querySelector(selector),
    $$: (selector) => [...root.querySelectorAll(selector)],
    async unmount() {
      await act(() => render(null, root));
    },
  };
}

export function byText(root, selector, text) {
  return [...root.querySelectorAll(selector)].find((element) => element.textContent.trim() === text || element.textContent.includes(text));
}

export async function click(element) {
  await act(() => {
    element.dispatchEvent(new window.MouseEvent('mousedown', { bubbles: true }));
    element.dispatchEvent(new window.MouseEvent('click', { bubbles: true }));
  });
  await flush();
}

export async function key(target, init) {
  await act(() => {
    target.dispatchEvent(new window.KeyboardEvent('keydown', { bubbles: true, cancelable: true, ...init }));
  });
  await flush();
}

export async function type(input, value) {
  await act(() => {
    input.value = value;
    input.dispatchEvent(new window.Event('input', { bubbles: true }));
  });
  await flush();
}

export async function choose(select, value) {
  await act(() => {
    select.value = value;
    select.dispatchEvent(new window.Event('change', { bubbles: true }));
  });
  await flush();
}

const UNSCRIPTED = {
  timelineQuery: 'timeline_query',
  timelineConfigure: 'timeline_configure',
  timelineClear: 'timeline_clear',
  timelineInspectTree: 'timeline_inspect_tree',
  timelineStopTree: 'timeline_stop_tree',
  projectsSnapshot: 'projects_snapshot',
  projectsRefresh: 'projects_refresh',
  projectRefresh: 'project_refresh',
  projectPin: 'project_pin',
  projectForget: 'project_forget',
  projectAction: 'project_action',
  projectApplications: 'project_applications',
  recoveryRestart: 'recovery_restart',
  recoveryHistory: 'recovery_history',
  recoveryContext: 'recovery_context',
  recoveryRunAgain: 'recovery_run_again',
  recoveryPinCommand: 'recovery_pin_command',
  recoveryRemoveRun: 'recovery_remove_run',
  recoveryProfile: 'recovery_profile',
  recoverySaveProfile: 'recovery_save_profile',
  recoveryTestProfile: 'recovery_test_profile',
  recoveryStatus: 'recovery_status',
  recoveryInspect: 'recovery_inspect',
  autopilotSnapshot: 'autopilot_snapshot',
  autopilotEnable: 'autopilot_enable',
  autopilotAction: 'autopilot_action',
  autopilotSimulate: 'autopilot_simulate',
};

/** A window backend whose answers the test sets; it records every call. */
export function scriptedBackend({ entries = [], platform = 'linux' } = {}) {
  const backend = {
    kind: 'window',
    platform,
    calls: [],
    entries,
    scanError: null,
    clipboard: [],
    clipboardFails: false,
    listen: () => () => {},
    async writeText(text) {
      if (backend.clipboardFails) throw new Error('denied');
      backend.clipboard.push(text);
    },
    async scanPorts(recordHistory) {
      backend.calls.push(['scan_ports', recordHistory]);
      if (backend.scanError) throw new Error(backend.scanError);
      return JSON.parse(JSON.stringify(backend.entries));
    },
    async openPort(port, protocol) {
      backend.calls.push(['open_port', { port, protocol }]);
      return null;
    },
    async timelineMonitoring(enabled) {
      backend.calls.push(['timeline_monitoring', enabled]);
      return null;
    },
    controlError: null,
    async controlProcess(pid, startedAt, action) {
      backend.calls.push(['control_process', { pid, startedAt, action }]);
      if (backend.controlError) throw new Error(backend.controlError);
      backend.entries = backend.entries.filter((e) => e.pid !== pid);
      return null;
    },
    async revealExecutable(pid, startedAt) {
      backend.calls.push(['reveal_executable', { pid, startedAt }]);
      return null;
    },
    async recoveryTerminal(directory) {
      backend.calls.push(['recovery_terminal', { directory }]);
      throw new Error('The original working directory no longer exists.');
    },
  };
  // Commands a test does not script are refused the way the dispatcher refuses a name it lacks.
  const unknown = (cmd) => async () => { throw new Error(`Unknown command: ${cmd}`); };
  for (const [method, cmd] of Object.entries(UNSCRIPTED)) backend[method] = unknown(cmd);
  return backend;
}
