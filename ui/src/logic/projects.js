// Pure functions over recent projects: the effective editor, the Projects screen's filter and
// order, the texts of cards and drawer, the browser preview's list, and the palette's items.
import { EDITOR_LABELS } from './settings.js';
import { distinctProcesses, projectPorts, projectSearchText } from './ports.js';

export const PREVIEW_PROJECTS_KEY = 'kv-preview-projects';
export const PREVIEW_LIMIT = 200;
export const PALETTE_PROJECT_LIMIT = 40;
export const TABS = ['All projects', 'Running', 'Pinned'];

const editorLabels = new Map(EDITOR_LABELS);

/** "auto" means the first detected editor, or stays "auto" while none is known. */
export function effectiveEditor(preferredEditor, applications) {
  if (preferredEditor !== 'auto') return preferredEditor;
  return applications?.editors?.[0] ?? 'auto';
}

export function editorLabel(id) {
  return editorLabels.get(id) ?? 'Editor';
}

export function isRunning(identity, ports) {
  return projectPorts(ports, identity.rootPath).length > 0;
}

/** The shown projects of a tab and query: pinned first, then running, then most recently seen. */
export function shownProjects(projects, { query = '', tab = 'All projects', ports = [] } = {}) {
  const q = String(query).toLowerCase();
  return projects
    .map((project, index) => ({ project, index, running: isRunning(project.identity, ports) }))
    .filter(({ project, running }) => {
      if (!projectSearchText(project.identity).includes(q)) return false;
      if (tab === 'Pinned') return project.pinned === true;
      if (tab === 'Running') return running;
      return true;
    })
    .sort((a, b) => {
      if (a.project.pinned !== b.project.pinned) return a.project.pinned ? -1 : 1;
      if (a.running !== b.running) return a.running ? -1 : 1;
      if (a.project.lastObserved !== b.project.lastObserved) return b.project.lastObserved - a.project.lastObserved;
      return a.index - b.index;
    })
    .map(({ project }) => project);
}

export function emptyTexts(query, tab) {
  if (query !== '') return { heading: 'No matching projects', text: 'Try a repository name or project path.' };
  const text = 'Start a local development service. Kelvane will resolve its project from process metadata.';
  if (tab === 'Pinned') return { heading: 'Keep a project close.', text };
  return { heading: 'Your projects will appear here.', text };
}

export function repositoryText(identity) {
  const repository = identity.repository;
  if (!repository) return null;
  const parts = [repository.owner, repository.repository].filter((part) => part != null && part !== '');
  return parts.length ? parts.join('/') : null;
}

export function kindText(identity, fallback) {
  if (identity.frameworks?.length) return identity.frameworks.join(' / ');
  return identity.projectType ?? fallback;
}

export function portsText(ports, separator = '  ') {
  return ports.length ? ports.map((port) => `:${port}`).join(separator) : '—';
}

/** One service line per process of a project: the entry, its ports without repeats. */
export function serviceLines(entries) {
  return distinctProcesses(entries).map((entry) => {
    const ports = [];
    for (const other of entries) {
      if (other.pid === entry.pid && other.startedAt === entry.startedAt && !ports.includes(other.port)) ports.push(other.port);
    }
    return { entry, ports };
  });
}

export function trackedChangesText(gitDirty) {
  if (gitDirty === true) return 'Modified';
  if (gitDirty === false) return 'Clean';
  return 'Unavailable';
}

export function actionNotice(id, name, label) {
  switch (id) {
    case 'editor':
      return `Opened ${name} in ${label}`;
    case 'terminal':
      return `Opened terminal for ${name}`;
    case 'repository':
      return 'Opened repository';
    default:
      return 'Revealed project directory';
  }
}

const isText = (value) => typeof value === 'string';
const isPort = (value) => Number.isInteger(value) && value >= 1 && value <= 65535;

/** The preview's stored list; anything that does not fit is left out. */
export function validatePreviewProjects(value) {
  if (!Array.isArray(value)) return [];
  return value
    .filter((item) => {
      const identity = item?.identity;
      return (
        identity &&
        isText(identity.rootPath) &&
        isText(identity.name) &&
        isText(identity.displayPath) &&
        Array.isArray(identity.frameworks) &&
        identity.frameworks.every(isText) &&
        Array.isArray(identity.manifests) &&
        Number.isFinite(item.lastObserved) &&
        typeof item.pinned === 'boolean' &&
        Array.isArray(item.knownPorts) &&
        item.knownPorts.every(isPort)
      );
    })
    .slice(0, PREVIEW_LIMIT);
}

/** The preview's list after a scan: every attributed entry renews or adds its project. */
export function observePreviewEntries(projects, entries, nowSeconds) {
  let next = projects;
  for (const entry of entries) {
    const identity = entry.project;
    if (!identity || identity.confidence === 'LOW') continue;
    if (next === projects) next = projects.slice();
    const index = next.findIndex((project) => project.identity.rootPath === identity.rootPath);
    const old = index >= 0 ? next[index] : { pinned: false, knownPorts: [] };
    const knownPorts = [...new Set([...old.knownPorts, entry.port])].sort((a, b) => a - b);
    const updated = { identity, lastObserved: nowSeconds, pinned: old.pinned, knownPorts };
    if (index >= 0) next[index] = updated;
    else next.push(updated);
  }
  return next;
}

/** The palette's project items for a query (nothing while the query is empty). */
export function paletteProjectItems(projects, query, editorName) {
  if (query === '') return [];
  const q = String(query).toLowerCase();
  const items = [];
  for (const project of projects) {
    const identity = project.identity;
    const name = identity.name;
    const candidates = [
      { id: 'editor', label: `Open ${name} in ${editorName}`, icon: 'terminal' },
      { id: 'terminal', label: `Open ${name} terminal`, icon: 'terminal' },
      identity.repository?.webUrl ? { id: 'repository', label: `Open ${name} repository`, icon: 'external' } : null,
      { id: 'reveal', label: `Reveal ${name}`, icon: 'folder' },
      { id: 'ports', label: `Show ${name} ports`, icon: 'ports' },
    ];
    const searchText = projectSearchText(identity);
    for (const item of candidates) {
      if (!item) continue;
      if (!item.label.toLowerCase().includes(q) && !searchText.includes(q)) continue;
      items.push({ ...item, identity, shortcut: identity.displayPath });
    }
  }
  return items.slice(0, PALETTE_PROJECT_LIMIT);
}

export { projectPorts };
