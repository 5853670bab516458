// One recorded port conflict: the port's history, what blocked the command and who owns the
// port, how safe it is to stop the owner, the steps taken, the recovery actions and the
// diagnostics. The approval dialog belongs to the card and goes with it.
import { html } from 'htm/preact';
import { memo } from 'preact/compat';
import { useState } from 'preact/hooks';
import { Icon } from '../icons.js';
import { ProjectBadge, ServiceIcon } from '../ports/service.js';
import { Uptime } from '../ports/uptime.js';
import { ApprovalDialog } from './approval-dialog.js';
import { actionRequest, approvedArgs, cardState, commandDisplay, isInProgress } from '../../logic/autopilot.js';
import { countRender } from '../../logic/render-count.js';
import { clockText } from '../../logic/format.js';

const STALE_HINT = 'Heuristic: older than three hours and belongs to a different project. Age alone does not establish staleness.';
const KILL_HINT = 'Verify ownership, gracefully stop the owner, then retry your captured command';


function HistoryStrip({ port, recurring, openTimeline }) {
  const ancestor = recurring?.persistentAncestor ?? null;
  return html`<div class="conflict-history">
    <button type="button" class="text-button" onClick=${() => openTimeline(port)}><${Icon} name="history" size=${13} /> View Port History</button>
    ${recurring ? html`<p>Observed ${recurring.count} restarts / reclaims. ${ancestor
      ? `The same ${ancestor.name} PID ${ancestor.identity?.pid} remains in the ancestry; stopping the child may let it return.`
      : 'Review the history before stopping the owner again.'}</p>` : null}
  </div>`;
}

function Owner({ conflict, uptime, openProject }) {
  const { owner, safety } = conflict;
  if (!owner) {
    return html`<div class="conflict-owner unknown"><${Icon} name="warning" size=${18} /><span>No single identifiable owner. Nothing will be killed.</span></div>`;
  }
  return html`<div class="conflict-owner">
    <${ServiceIcon} entry=${owner} large=${true} />
    <div class="conflict-owner-text">
      ${owner.project ? html`<${ProjectBadge} entry=${owner} onOpenProject=${(entry) => openProject(entry.project)} />`
        : html`<strong>${safety.project ?? 'Project unavailable'}</strong>`}
      <span class="conflict-owner-line">${owner.process} · PID ${owner.pid}${uptime ? html` · running <${Uptime} startedAt=${owner.startedAt} />` : null}</span>
    </div>
    ${safety.possiblyStale ? html`<span class="stale-label" title=${STALE_HINT}>Possibly left over</span>` : null}
  </div>`;
}

function Diagnostics({ conflict }) {
  const { owner, safety } = conflict;
  const ownerCommand = owner && owner.command?.length ? commandDisplay(owner.command) : 'Unavailable';
  return html`<details class="conflict-evidence">
    <summary>Command context & diagnostic output</summary>
    <dl>
      <dt>Working directory</dt><dd class="mono">${conflict.cwd}</dd>
      <dt>Observed owner command</dt><dd class="mono">${ownerCommand}</dd>
      ${conflict.retryCommand ? html`<dt>Executed retry command</dt><dd class="mono">${commandDisplay(conflict.retryCommand)}</dd>` : null}
      <dt>Captured context</dt><dd>Arguments, executable, directory, and exported environment. Environment values stay in native memory.</dd>
      <dt>Pending capture expires</dt><dd>${clockText(new Date(conflict.expiresAt * 1000))}</dd>
    </dl>
    <pre class="code-block">${conflict.evidence}</pre>
    ${conflict.output ? html`<strong class="retry-output-label">Retry output</strong><pre class="code-block retry-output">${conflict.output}</pre>` : null}
    ${safety.reasons.slice(1).map((reason) => html`<p>${reason}</p>`)}
  </details>`;
}

function Actions({ conflict, busy, request, inspect }) {
  const { safety, owner } = conflict;
  const blocked = safety.risk === 'BLOCKED';
  const forced = conflict.status === 'force_required';
  const alternative = conflict.alternative;
  return html`<div class="conflict-actions">
    ${forced
      ? html`<button type="button" class="button danger" disabled=${busy || blocked} onClick=${() => request('force_retry')}>Force Kill & Retry…</button>`
      : html`<button type="button" class="button primary" disabled=${busy || blocked}
          title=${blocked ? safety.reasons.join(' ') : KILL_HINT} onClick=${() => request('kill_retry')}>
          Kill & Retry <${Icon} name="chevronRight" size=${12} /></button>`}
    <button type="button" class="button" disabled=${busy || alternative == null} title=${conflict.alternateReason}
      onClick=${() => request('alternate')}>${alternative == null ? 'Alternate port unavailable' : `Use ${alternative} Instead`}</button>
    <button type="button" class="button" disabled=${busy || !owner} onClick=${() => inspect(owner)}>Inspect</button>
    <button type="button" class="text-button" disabled=${busy || !conflict.restartOwnerAvailable} title=${conflict.restartOwnerReason}
      onClick=${() => request('restart_owner')}>Restart Owner</button>
  </div>
  <div class="conflict-secondary">
    <button type="button" class="text-button" disabled=${busy} onClick=${() => request('retry')}>Owner already stopped? Retry without killing</button>
    <span>${safety.previouslyObserved ? 'Owner previously observed' : 'Owner first observed at conflict'}</span>
  </div>`;
}

function ConflictCardView({ conflict, busy, recurring, blockedProject, run, inspect, openProject, openTimeline }) {
  countRender('conflict-card');
  const [pending, setPending] = useState(null);
  const view = cardState(conflict);
  const { safety, owner, status, port } = conflict;
  const resolved = status === 'resolved';
  const working = isInProgress(status);
  function request(action) {
    const { dialog, args } = actionRequest(conflict, action);
    if (dialog) setPending(action);
    else run(...args);
  }
  const ownerProject = owner?.project ?? null;
  return html`<article class=${`conflict-card${resolved ? ' resolved' : ''}`} aria-label=${`Conflict on port ${port}`} data-status=${status}>
    <${HistoryStrip} port=${port} recurring=${recurring} openTimeline=${openTimeline} />
    <div class="conflict-title">
      <span class="conflict-symbol"><${Icon} name=${resolved ? 'check' : working ? 'refresh' : 'warning'} size=${19} class=${working ? 'spin' : ''} /></span>
      <div><div class="section-label">${view.label}</div><h3>${view.heading}</h3></div>
      <button type="button" class="icon-button conflict-ignore" aria-label=${`Ignore conflict on port ${port}`}
        title="Ignore — leaves all processes running" disabled=${busy || working} onClick=${() => request('ignore')}><${Icon} name="x" size=${14} /></button>
    </div>
    <p class="conflict-message">${conflict.message}</p>
    <div class="conflict-command"><${Icon} name="terminal" size=${14} /><code>${commandDisplay(conflict.command)}</code>
      <span class="conflict-command-project" title=${conflict.cwd}>${blockedProject}</span></div>
    ${ownerProject ? html`<p class="conflict-project-context">${blockedProject} couldn’t start on :${port}. <strong>${ownerProject.name}</strong> is already using it.
      <button type="button" class="text-button" onClick=${() => openProject(ownerProject)}>Open ${ownerProject.name}</button></p>` : null}
    <${Owner} conflict=${conflict} uptime=${view.ownerUptime} openProject=${openProject} />
    ${view.actionable ? html`<div class=${`conflict-safety risk-${String(safety.risk).toLowerCase()}`}>
      <strong>${safety.heading}</strong><p>${safety.reasons[0] ?? ''}</p>
      ${safety.differentProject ? html`<p>Owner project: <code>${safety.projectPath}</code></p>` : null}
    </div>` : null}
    ${conflict.steps.length ? html`<ol class="recovery-steps">${conflict.steps.map((step) => html`<li><${Icon} name="check" size=${12} />${step}</li>`)}</ol>` : null}
    ${resolved && conflict.listener ? html`<div class="conflict-listener">
      <span class="mono">PID ${conflict.listener.pid} · ${conflict.listener.address}:${conflict.listener.port}</span>
      <button type="button" class="button" onClick=${() => inspect(conflict.listener)}>Inspect recovered process</button>
    </div>` : null}
    ${view.progress ? html`<div class="recovery-working" role="status"><${Icon} name="refresh" size=${13} class="spin" /> Checking actual process and socket state…</div>` : null}
    ${view.force ? html`<p class="force-explanation">Graceful termination did not free the port. Force termination will never happen automatically.</p>` : null}
    ${view.actionable ? html`<${Actions} conflict=${conflict} busy=${busy} request=${request} inspect=${inspect} />` : null}
    <${Diagnostics} conflict=${conflict} />
    ${pending ? html`<${ApprovalDialog} conflict=${conflict} action=${pending} onCancel=${() => setPending(null)}
      onConfirm=${() => { setPending(null); run(...approvedArgs(conflict, pending)); }} />` : null}
  </article>`;
}

// An unchanged conflict (the same object after a poll) with the same surroundings draws nothing.
export const ConflictCard = memo(ConflictCardView);
