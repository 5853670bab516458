// The Projects screen: recent and pinned projects, which of them run now, and their actions.
import { html } from 'htm/preact';
import { useState } from 'preact/hooks';
import { Icon } from '../components/icons.js';
import { PinButton, ProjectActions } from '../components/projects/project-actions.js';
import { uptimeText } from '../logic/ports.js';
import { useProjectList } from '../state/project-store.js';
import { TABS, emptyTexts, kindText, portsText, projectPorts, repositoryText, serviceLines, shownProjects } from '../logic/projects.js';

function ProjectCard({ store, project, inspect }) {
  const identity = project.identity;
  const entries = projectPorts(store.ports, identity.rootPath);
  const running = entries.length > 0;
  return html`<article class="panel project-card" data-root=${identity.rootPath}>
    <div class="project-card-head">
      <${Icon} name="folder" size=${18} />
      <button type="button" class="project-title-button" onClick=${() => store.open(identity)}>
        <strong>${identity.name}</strong><small>${identity.displayPath}</small>
      </button>
      <span class=${`running-badge${running ? ' active' : ''}`}><span class="status-dot"></span>${running ? 'Running' : 'Not running'}</span>
      <${PinButton} store=${store} project=${project} />
    </div>
    <div class="project-meta">
      <span><${Icon} name="branch" size=${13} />${identity.gitBranch ?? 'No Git branch'}${identity.gitDirty === true ? ' · modified' : ''}</span>
      <span>${kindText(identity, 'Unknown type')}</span>
      <span>${repositoryText(identity) ?? 'Local project'}</span>
    </div>
    ${running
      ? html`<div class="project-services">${serviceLines(entries).map(
          ({ entry, ports }) => html`<button type="button" class="service-row" onClick=${() => inspect(entry)}>
            <span class="status-dot active"></span><strong>${entry.serviceName ?? entry.process}</strong>
            <span class="mono">${portsText(ports)}</span><span class="muted">PID ${entry.pid}</span><${Icon} name="chevronRight" size=${14} />
          </button>`,
        )}</div>`
      : html`<div class="project-idle">
          <span>Last active ${uptimeText(project.lastObserved)} ago</span>
          <span>Known ports ${portsText(project.knownPorts ?? [])}</span>
        </div>`}
    <${ProjectActions} store=${store} project=${identity} />
  </article>`;
}

export function ProjectsScreen({ store, inspect }) {
  const [query, setQuery] = useState('');
  const [tab, setTab] = useState('All projects');
  const list = useProjectList(store);
  const shown = shownProjects(list.projects, { query, tab, ports: store.ports });
  const empty = emptyTexts(query, tab);
  return html`<div class="projects-workspace">
    <div class="projects-toolbar">
      <label class="search-field">
        <${Icon} name="search" />
        <input type="text" aria-label="Search projects" placeholder="Search projects, repositories, or paths…"
          value=${query} onInput=${(event) => setQuery(event.currentTarget.value)} />
      </label>
      <button type="button" class="button refresh-metadata" onClick=${() => store.refresh()}>
        <${Icon} name="refresh" class=${list.resolving ? 'spin' : ''} />Refresh metadata
      </button>
    </div>
    <div class="projects-tabs">
      ${TABS.map((name) => html`<button type="button" class=${`view-tab${tab === name ? ' active' : ''}`} onClick=${() => setTab(name)}>${name}</button>`)}
      <span class="muted">${list.projects.length} discovered locally</span>
    </div>
    ${list.error ? html`<div class="error-banner" role="alert"><${Icon} name="alert" />${list.error}</div>` : null}
    ${shown.length
      ? html`<div class="project-grid">${shown.map((project) => html`<${ProjectCard} key=${project.identity.rootPath} store=${store} project=${project} inspect=${inspect} />`)}</div>`
      : html`<section class="panel"><div class="empty-state roomy"><${Icon} name="folder" size=${22} />
          <h3>${empty.heading}</h3><p>${empty.text}</p></div></section>`}
    <p class="projects-footnote muted">Only observed projects appear here. Git metadata is cached; nothing is uploaded.</p>
  </div>`;
}
