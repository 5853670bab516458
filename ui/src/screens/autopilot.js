// The Conflict Autopilot page: the capture state, the failures of the controller and of the
// capture socket, the set-up panel, one card per recorded conflict (newest first) and the
// promises the autopilot keeps. Each card's port history comes from one lookup per distinct port.
import { html } from 'htm/preact';
import { useMemo } from 'preact/hooks';
import { Icon } from '../components/icons.js';
import { ConflictCard } from '../components/autopilot/conflict-card.js';
import { SetupPanel } from '../components/autopilot/setup-panel.js';
import { useApp } from '../state/app-state.js';
import { usePortLookups } from '../state/port-lookups.js';
import { distinctPorts } from '../logic/autopilot.js';
import { useProjectList } from '../state/project-store.js';

const PRINCIPLES = 'Nothing is killed automatically. Every retry rechecks live ownership. Pending captures expire after 15 minutes; environments never enter browser storage or logs. Retried commands run under Kelvane with captured output. Launch metadata is saved locally; private environment values stay in memory. Relaunched commands continue running when the app closes.';

function Intro({ enabled }) {
  return html`<section class="autopilot-intro">
    <span class="autopilot-emblem"><${Icon} name="radar" size=${24} /></span>
    <div>
      <h2>A clear path back to your dev server.</h2>
      <p>Know what’s blocking your command. Recover with context and control.</p>
    </div>
    <span class=${`autopilot-state${enabled ? ' enabled' : ''}`}><span class="status-dot"></span>${enabled ? 'Watching captured commands' : 'Shell capture is off'}</span>
  </section>`;
}

function EmptyConflicts({ enabled }) {
  return html`<section class="panel autopilot-empty">
    <span class="radar-illustration"><${Icon} name="radar" size=${30} /></span>
    <h3>${enabled ? 'Nothing in your way.' : 'Your next port conflict, handled.'}</h3>
    <p>${enabled
      ? 'When a captured command fails with an occupied-port error, the owner and safe recovery actions will appear here.'
      : 'Opt in to shell capture to turn an EADDRINUSE error into a clear next step.'}</p>
    <div class="autopilot-flow">
      <span>Command fails</span><${Icon} name="chevronRight" size=${12} /><span>Owner identified</span><${Icon} name="chevronRight" size=${12} /><span>You choose recovery</span>
    </div>
  </section>`;
}

/** The recent project whose root is the blocked command's directory names it, else the conflict's own name. */
function blockedProjectName(conflict, recent) {
  return recent.find((project) => project.identity?.rootPath === conflict.cwd)?.identity.name ?? conflict.project;
}

function ConflictList({ conflicts, autopilot, backend, projects, inspect }) {
  const app = useApp();
  const ports = useMemo(() => distinctPorts(conflicts), [conflicts]);
  const recurring = usePortLookups(backend, ports);
  const recent = useProjectList(projects).projects;
  return html`<div class="conflict-list">
    ${conflicts.map((conflict) => html`<${ConflictCard} key=${conflict.id} conflict=${conflict} busy=${autopilot.busy}
      recurring=${recurring(conflict.port)} blockedProject=${blockedProjectName(conflict, recent)}
      run=${autopilot.run} inspect=${inspect} openProject=${projects.open} openTimeline=${app.openTimelineForPort} />`)}
  </div>`;
}

export function AutopilotScreen({ autopilot, backend, projects, inspect }) {
  const { snapshot, error } = autopilot;
  const enabled = snapshot?.enabled === true;
  return html`<div class="autopilot-page">
    <${Intro} enabled=${enabled} />
    ${error !== null ? html`<div class="error-banner" role="alert">
      <${Icon} name="alert" size=${17} /><div class="error-text"><p>${error}</p></div>
      <button type="button" class="icon-button" aria-label="Dismiss Autopilot error" onClick=${autopilot.clearError}><${Icon} name="x" size=${13} /></button>
    </div>` : null}
    ${snapshot?.connectionError != null ? html`<div class="error-banner" role="alert">
      <${Icon} name="alert" size=${17} /><div class="error-text"><p>${snapshot.connectionError}</p></div>
    </div>` : null}
    ${snapshot === null ? html`<section class="panel"><div class="empty-state"><${Icon} name="refresh" size=${20} class="spin" /><p>Connecting to Conflict Autopilot…</p></div></section>` : html`
      <${SetupPanel} autopilot=${autopilot} />
      ${snapshot.conflicts.length
        ? html`<${ConflictList} conflicts=${snapshot.conflicts} autopilot=${autopilot} backend=${backend} projects=${projects} inspect=${inspect} />`
        : html`<${EmptyConflicts} enabled=${enabled} />`}`}
    <p class="autopilot-principles"><${Icon} name="shield" size=${13} /> ${PRINCIPLES}</p>
  </div>`;
}
