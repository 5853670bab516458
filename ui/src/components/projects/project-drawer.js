// The project details drawer: one project, its running services and its actions.
import { html } from 'htm/preact';
import { Icon } from '../icons.js';
import { Modal } from '../modal.js';
import { PinButton, ProjectActions } from './project-actions.js';
import { useProjectList } from '../../state/project-store.js';
import { distinctProcesses } from '../../logic/ports.js';
import { kindText, portsText, projectPorts, repositoryText, trackedChangesText } from '../../logic/projects.js';

// The drawer follows the project list only while it is open.
export function ProjectDrawer({ store, inspect }) {
  return store.selected ? html`<${ProjectDetails} store=${store} inspect=${inspect} />` : null;
}

function ProjectDetails({ store, inspect }) {
  const { projects } = useProjectList(store);
  const selected = store.selected;
  const recent = projects.find((project) => project.identity.rootPath === selected.rootPath) ?? null;
  const identity = recent?.identity ?? selected;
  const entries = projectPorts(store.ports, selected.rootPath);
  const running = entries.length > 0;
  const portCount = new Set(entries.map((entry) => entry.port)).size;
  const attribution = `${selected.evidence}${selected.confidence !== 'HIGH' ? ' · inferred' : ''}`;

  return html`<${Modal} label=${`Project details for ${identity.name}`} onClose=${store.close}
      backdropClass="drawer-backdrop project-details" class="modal drawer">
    <div class="drawer-top">
      <span class="section-label">PROJECT DETAILS</span>
      <button type="button" class="icon-button" aria-label="Close project details" onClick=${store.close}><${Icon} name="x" size=${15} /></button>
    </div>
    <div class="drawer-body project-drawer-body">
    <div class="drawer-identity project-title">
      <span class="service-icon large"><${Icon} name="folder" size=${24} /></span>
      <div><h2>${identity.name}</h2><p>${kindText(identity, 'Local project')}</p></div>
      ${recent ? html`<${PinButton} store=${store} project=${recent} />` : null}
    </div>
    <button type="button" class="path-button" title=${identity.rootPath} onClick=${() => store.action(identity, 'copy')}>
      <span>${identity.displayPath}</span><${Icon} name="copy" size=${14} />
    </button>
    <div class="drawer-figures">
      <div><strong>${distinctProcesses(entries).length}</strong><span>Processes</span></div>
      <div><strong>${portCount}</strong><span>Ports</span></div>
      <div><strong class=${running ? 'green-text' : 'muted'}>${running ? 'Running' : 'Not running'}</strong><span>Observed status</span></div>
    </div>
    <${ProjectActions} store=${store} project=${identity} />
    <button type="button" class="text-button" onClick=${() => store.refresh(identity)}>Refresh project details</button>
    <dl class="drawer-facts">
      <dt>Repository</dt><dd>${repositoryText(identity) ?? 'No remote detected'}</dd>
      <dt>Branch</dt><dd>${identity.gitBranch ?? 'Unavailable'}</dd>
      <dt>Tracked Git changes</dt><dd>${trackedChangesText(identity.gitDirty)}</dd>
      <dt>Manifests</dt><dd>${identity.manifests?.length ? identity.manifests.join(', ') : 'Git repository'}</dd>
      <dt>Attribution</dt><dd>${attribution}</dd>
    </dl>
    <div class="section-label">RUNNING SERVICES</div>
    ${running
      ? html`<div class="drawer-services">${entries.map(
          (entry) => html`<button type="button" class="service-row" onClick=${() => { store.close(); inspect?.(entry); }}>
            <span class="status-dot active"></span><strong>${entry.serviceName ?? entry.process}</strong>
            <span class="mono">:${entry.port}</span><span>${entry.protocol}</span><${Icon} name="chevronRight" size=${14} />
          </button>`,
        )}</div>`
      : html`<p class="muted">No listening processes currently observed. Known ports: ${recent?.knownPorts?.length ? recent.knownPorts.join(', ') : '—'}.</p>`}
    <button type="button" class="button show-ports" onClick=${() => { store.showPorts(selected); store.close(); }}>
      Show project ports<${Icon} name="chevronRight" size=${14} />
    </button>
    ${recent && !running
      ? html`<button type="button" class="text-button danger" onClick=${() => store.forget(identity)}>Forget recent project</button>`
      : null}
    </div>
  <//>`;
}

export { portsText };
