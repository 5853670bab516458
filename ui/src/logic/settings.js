// The stored preferences ("kv-settings") and watched ports ("kv-favorites"): defaults and the
// validation applied on load; beside them the key of the stored Autopilot opt-in, which the
// autopilot controller reads and writes. Pure functions; storage access lives in storage.js.

export const SETTINGS_KEY = 'kv-settings';
export const FAVORITES_KEY = 'kv-favorites';
// "true" or "false", written only inside the application window (logic/autopilot.js).
export const AUTOPILOT_OPT_IN_KEY = 'kv-autopilot-opt-in';

export const EDITOR_LABELS = [
  ['auto', 'Editor'],
  ['vscode', 'VS Code'],
  ['insiders', 'VS Code Insiders'],
  ['cursor', 'Cursor'],
  ['zed', 'Zed'],
  ['idea', 'IntelliJ IDEA'],
  ['webstorm', 'WebStorm'],
  ['pycharm', 'PyCharm'],
  ['sublime', 'Sublime Text'],
  ['custom', 'Custom Editor'],
];

export const TERMINAL_LABELS = [
  ['auto', 'System default'],
  ['terminal', 'Terminal'],
  ['iterm', 'iTerm2'],
  ['warp', 'Warp'],
  ['ghostty', 'Ghostty'],
  ['system', 'System terminal'],
  ['windows-terminal', 'Windows Terminal'],
  ['powershell', 'PowerShell'],
];

export const REFRESH_INTERVALS = [1, 2, 5, 10];
export const RETENTION_CHOICES = [100, 500, 1000];
export const CUSTOM_EDITOR_LIMIT = 4096;
export const FAVORITES_LIMIT = 1000;

export const DEFAULT_SETTINGS = Object.freeze({
  preferredEditor: 'auto',
  customEditor: '',
  preferredTerminal: 'auto',
  refreshInterval: 2,
  showSystem: true,
  confirmKill: true,
  protocol: 'http',
  keepHistory: true,
  retention: 500,
  theme: 'Dark',
});

export const DEFAULT_FAVORITES = Object.freeze([3000, 5173, 5432]);

const editorIds = new Set(EDITOR_LABELS.map(([id]) => id));
const terminalIds = new Set(TERMINAL_LABELS.map(([id]) => id));

function isPlainObject(value) {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

/** Validates a parsed stored value; every key is tested on its own, unknown keys are dropped. */
export function validateSettings(value) {
  const settings = { ...DEFAULT_SETTINGS };
  if (!isPlainObject(value)) return settings;
  if (editorIds.has(value.preferredEditor)) settings.preferredEditor = value.preferredEditor;
  if (typeof value.customEditor === 'string') settings.customEditor = value.customEditor.slice(0, CUSTOM_EDITOR_LIMIT);
  if (terminalIds.has(value.preferredTerminal)) settings.preferredTerminal = value.preferredTerminal;
  if (typeof value.refreshInterval === 'number' && REFRESH_INTERVALS.includes(value.refreshInterval)) {
    settings.refreshInterval = value.refreshInterval;
  }
  for (const key of ['showSystem', 'confirmKill', 'keepHistory']) {
    if (typeof value[key] === 'boolean') settings[key] = value[key];
  }
  settings.protocol = value.protocol === 'https' ? 'https' : 'http';
  if (typeof value.retention === 'number' && RETENTION_CHOICES.includes(value.retention)) settings.retention = value.retention;
  settings.theme = value.theme === 'System' ? 'System' : 'Dark';
  return settings;
}

function isPortNumber(value) {
  return typeof value === 'number' && Number.isInteger(value) && value >= 1 && value <= 65535;
}

/** Validates a parsed stored favorites list: whole ports only, first occurrence, first 1,000, ascending. */
export function validateFavorites(value) {
  if (!Array.isArray(value)) return [...DEFAULT_FAVORITES];
  const seen = new Set();
  for (const element of value) {
    if (!isPortNumber(element) || seen.has(element)) continue;
    seen.add(element);
    if (seen.size === FAVORITES_LIMIT) break;
  }
  return [...seen].sort((a, b) => a - b);
}

/** Adds the port in ascending order, or removes it when it is already watched. */
export function toggleFavoriteList(favorites, port) {
  if (favorites.includes(port)) return favorites.filter((watched) => watched !== port);
  return [...favorites, port].sort((a, b) => a - b);
}

/** The options of the editor select: "Auto detect" first, " · detected" after detected editors. */
export function editorOptions(detectedEditors = []) {
  const detected = new Set(detectedEditors);
  return EDITOR_LABELS.map(([id, label]) => ({
    value: id,
    label: id === 'auto' ? 'Auto detect' : detected.has(id) ? `${label} · detected` : label,
  }));
}

/** The options of the terminal select: all when nothing is detected, else auto, the detected and the chosen one. */
export function terminalOptions(detectedTerminals = [], chosen = 'auto') {
  const detected = new Set(detectedTerminals);
  return TERMINAL_LABELS.filter(
    ([id]) => detected.size === 0 || id === 'auto' || detected.has(id) || id === chosen,
  ).map(([id, label]) => ({ value: id, label }));
}

export function intervalLabel(seconds) {
  return `${seconds} ${seconds === 1 ? 'second' : 'seconds'}`;
}
