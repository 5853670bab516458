import { test } from 'node:test';
import assert from 'node:assert/strict';
import { options } from 'preact';
import { act, byText, click, flush, renderApp, scriptedBackend, type, until } from './dom.js';
import { entry, memoryStorage } from './fixtures.js';
import { createPreviewBackend } from '../src/backend/preview.js';
import {
  effectiveEditor,
  observePreviewEntries,
  paletteProjectItems,
  shownProjects,
  validatePreviewProjects,
} from '../src/logic/projects.js';

const identity = (name, overrides = {}) => ({
  name,
  rootPath: `/w/${name}`,
  displayPath: `~/w/${name}`,
  projectType: 'Node.js',
  frameworks: [],
  repository: null,
  gitBranch: 'main',
  gitDirty: null,
  confidence: 'HIGH',
  evidence: 'Process working directory',
  manifests: ['package.json'],
  ...overrides,
});
const recent = (name, overrides = {}, identityOverrides = {}) => ({
  identity: identity(name, identityOverrides),
  lastObserved: 1_700_000_000,
  pinned: false,
  knownPorts: [3000],
  ...overrides,
});

/** A window backend whose project commands answer from a list the test controls. */
function projectBackend({ projects = [], entries = [], editors = ['vscode'] } = {}) {
  const backend = scriptedBackend({ entries });
  backend.projects = projects;
  backend.failures = {};
  backend.projectApplications = async () => ({ editors, terminals: ['terminal'] });
  const command = (cmd, answer) => async (args) => {
    backend.calls.push([cmd, args]);
    if (backend.failures[cmd]) throw new Error(backend.failures[cmd]);
    return answer(args);
  };
  const update = (root, change) => {
    backend.projects = backend.projects.map((p) => (p.identity.rootPath === root ? change(p) : p));
  };
  backend.projectsSnapshot = () => command('projects_snapshot', () => (
    { projects: JSON.parse(JSON.stringify(backend.projects)), resolving: false, storageError: null }
  ))({});
  backend.projectsRefresh = () => command('projects_refresh', () => null)({});
  backend.projectPin = (root, pinned) => command('project_pin', () => {
    update(root, (p) => ({ ...p, pinned }));
    return null;
  })({ root, pinned });
  backend.projectForget = (root) => command('project_forget', () => {
    backend.projects = backend.projects.filter((p) => p.identity.rootPath !== root);
    return null;
  })({ root });
  backend.projectRefresh = (root) => command('project_refresh', () => {
    const fresh = { ...backend.projects.find((p) => p.identity.rootPath === root).identity, gitBranch: 'fresh' };
    update(root, (p) => ({ ...p, identity: fresh }));
    return fresh;
  })({ root });
  backend.projectAction = (root, action, preference, custom) => command('project_action', () => null)({ root, action, preference, custom });
  return backend;
}

const storage = () => memoryStorage({ 'kv-timeline-migrated': '1' });

async function openProjects(page) {
  await click(byText(page.root, '.nav-item', 'Projects'));
}

test('the screen lists, orders, filters, pins and acts on projects', async () => {
  const running = entry({ port: 3000, pid: 10, project: identity('shop'), serviceName: 'Vite' });
  const second = entry({ port: 3001, pid: 10, project: identity('shop'), serviceName: 'Vite' });
  const backend = projectBackend({
    projects: [recent('old', { lastObserved: 10 }), recent('shop', { lastObserved: 5 }), recent('pinned', { pinned: true, lastObserved: 1 })],
    entries: [running, second],
  });
  const page = await renderApp({ backend, storage: storage() });
  await openProjects(page);
  const titles = () => page.$$('.project-card .project-title-button strong').map((node) => node.textContent);
  assert.deepEqual(titles(), ['pinned', 'shop', 'old']);
  assert.match(page.text(), /3 discovered locally/);
  const shopCard = page.$('.project-card[data-root="/w/shop"]');
  assert.match(shopCard.textContent, /Running/);
  assert.equal(shopCard.querySelectorAll('.service-row').length, 1, 'one button per process');
  assert.match(shopCard.querySelector('.service-row').textContent, /:3000  :3001/);
  assert.match(page.$('.project-card[data-root="/w/old"]').textContent, /Known ports :3000/);

  await click(byText(page.root, '.view-tab', 'Running'));
  assert.deepEqual(titles(), ['shop']);
  await click(byText(page.root, '.view-tab', 'All projects'));
  await type(page.$('input[aria-label="Search projects"]'), 'nothing-like-it');
  assert.match(page.text(), /No matching projects/);
  await type(page.$('input[aria-label="Search projects"]'), '');

  await click(page.$('[aria-label="Pin old"]'));
  assert.deepEqual(backend.calls.filter(([cmd]) => cmd === 'project_pin'), [['project_pin', { root: '/w/old', pinned: true }]]);
  assert.ok(page.$('[aria-label="Unpin old"]'));

  await click(page.$('.project-card[data-root="/w/shop"] [data-action="editor"]'));
  assert.deepEqual(backend.calls.find(([cmd]) => cmd === 'project_action'), [
    'project_action',
    { root: '/w/shop', action: 'editor', preference: 'auto', custom: null },
  ]);
  assert.match(page.$('.toast').textContent, /Opened shop in VS Code/);
  backend.failures.project_action = 'This project directory is no longer available.';
  await click(page.$('.project-card[data-root="/w/shop"] [data-action="terminal"]'));
  assert.match(page.$('.toast').textContent, /This project directory is no longer available\./);
  await page.unmount();
});

test('the drawer refreshes, forgets and shows the storage warning and snapshot errors', async () => {
  const backend = projectBackend({ projects: [recent('idle', { knownPorts: [] }, { gitDirty: false, manifests: [] })] });
  const page = await renderApp({ backend, storage: storage() });
  await openProjects(page);
  await click(page.$('.project-title-button'));
  const drawer = () => page.$('[role="dialog"][aria-label="Project details for idle"]');
  assert.ok(drawer());
  assert.match(drawer().textContent, /Tracked Git changesClean/);
  assert.match(drawer().textContent, /ManifestsGit repository/);
  assert.match(drawer().textContent, /Known ports: —\./);
  await click(byText(drawer(), 'button', 'Refresh project details'));
  assert.match(drawer().textContent, /Branchfresh/);
  await click(byText(drawer(), 'button', 'Forget recent project'));
  assert.equal(drawer(), null);
  assert.match(page.text(), /Your projects will appear here\./);

  backend.failures.projects_snapshot = 'Projects unavailable';
  await click(page.$('.refresh-metadata'));
  assert.deepEqual(backend.calls.filter(([cmd]) => cmd === 'projects_refresh').length, 1);
  assert.equal(page.$('[role="alert"]').textContent, 'Projects unavailable');
  await page.unmount();
});

test('a projects poll that moves the list redraws what shows projects, not the rest of the page', async (t) => {
  t.mock.timers.enable({ apis: ['setInterval'] });
  const backend = projectBackend({ projects: [recent('shop', { lastObserved: 1_700_000_000 })] });
  const page = await renderApp({ backend, storage: storage() });
  // Paused, so no scan moves the status bar meanwhile.
  await click(page.$('.live-control'));
  const drawn = [];
  const previous = options.diffed;
  options.diffed = (vnode) => {
    if (typeof vnode.type === 'function') drawn.push(vnode.type.name);
    previous?.(vnode);
  };
  const polls = () => backend.calls.filter(([cmd]) => cmd === 'projects_snapshot').length;
  // Each poll brings the project's newer last observation, as the backend's do while it runs.
  const poll = async () => {
    const before = polls();
    backend.projects = backend.projects.map((p) => ({ ...p, lastObserved: p.lastObserved + 2 }));
    await act(() => t.mock.timers.tick(1500));
    await until(() => polls() > before);
    await flush();
  };
  try {
    await poll();
    assert.deepEqual(drawn, [], 'the Ports page shows no project list, so nothing is drawn');
    await openProjects(page);
    drawn.length = 0;
    await poll();
    assert.ok(drawn.includes('ProjectsScreen'), 'the Projects screen takes the new list');
    assert.ok(!drawn.includes('Sidebar') && !drawn.includes('StatusBar'), `the frame stays as it was: ${[...new Set(drawn)].join(', ')}`);
  } finally {
    options.diffed = previous;
    t.mock.timers.reset();
    await page.unmount();
  }
});

test('pure rules: effective editor, order, palette items, preview list', () => {
  assert.equal(effectiveEditor('auto', { editors: [] }), 'auto');
  assert.equal(effectiveEditor('auto', { editors: ['zed', 'vscode'] }), 'zed');
  assert.equal(effectiveEditor('idea', { editors: ['zed'] }), 'idea');

  const low = entry({ port: 1, project: identity('low', { confidence: 'LOW' }) });
  assert.deepEqual(shownProjects([recent('low')], { tab: 'Running', ports: [low] }), []);
  assert.equal(shownProjects([recent('x', {}, { repository: null })], { query: '/' }).length, 1);

  const web = recent('web', {}, { repository: { provider: 'GitHub', owner: 'acme', repository: 'web', remoteUrl: 'github.com/acme/web', webUrl: 'https://github.com/acme/web' } });
  assert.equal(paletteProjectItems([web], 'web', 'VS Code').length, 5);
  assert.equal(paletteProjectItems([recent('plain')], 'plain', 'VS Code').length, 4);
  assert.deepEqual(paletteProjectItems([recent('plain')], '', 'VS Code'), []);
  assert.deepEqual(paletteProjectItems([recent('a'), recent('b')], 'terminal', 'Zed').map((item) => item.label), ['Open a terminal', 'Open b terminal']);
  const many = Array.from({ length: 12 }, (_, index) => recent(`p${index}`));
  assert.equal(paletteProjectItems(many, 'p', 'Zed').length, 40);

  const stored = validatePreviewProjects([recent('a'), { identity: { name: 'broken' } }, recent('b', { knownPorts: [0] })]);
  assert.deepEqual(stored.map((item) => item.identity.name), ['a']);
  const seen = observePreviewEntries(stored, [entry({ port: 4000, project: identity('a') }), entry({ port: 5000, project: identity('c') })], 99);
  assert.deepEqual(seen.map((item) => [item.identity.name, item.knownPorts, item.lastObserved]), [['a', [3000, 4000], 99], ['c', [5000], 99]]);
});

test('the preview keeps its list in local storage and only copies', async () => {
  const clipboard = [];
  const opened = [];
  const global = {
    navigator: { platform: 'Linux x86_64', clipboard: { writeText: async (text) => { clipboard.push(text); } } },
    open: (...args) => opened.push(args),
  };
  const store = storage();
  const backend = createPreviewBackend({ storage: store, entries: [entry({ port: 3000, project: identity('demo') })], global });
  const page = await renderApp({ backend, storage: store });
  await openProjects(page);
  // The list follows the scans on the store's next poll, as it does in the window.
  await until(() => /demo/.test(page.text()), 'the next poll lists the scanned project');
  assert.deepEqual(JSON.parse(store.data.get('kv-preview-projects')).map((item) => item.identity.name), ['demo']);
  await click(page.$('[data-action="reveal"]'));
  assert.match(page.$('.toast').textContent, /Preview only\. Project applications open in the desktop app\./);
  await click(page.$('[data-action="copy"]'));
  assert.deepEqual(clipboard, ['/w/demo']);
  await click(page.$('[aria-label="Pin demo"]'));
  assert.ok(page.$('[aria-label="Unpin demo"]'));
  assert.equal(JSON.parse(store.data.get('kv-preview-projects'))[0].pinned, true);
  assert.deepEqual(opened, []);
  await page.unmount();

  // A reloaded preview starts from what it kept.
  const again = await renderApp({ backend: createPreviewBackend({ storage: store, global }), storage: store });
  await openProjects(again);
  assert.ok(again.$('[aria-label="Unpin demo"]'));
  await again.unmount();
});
