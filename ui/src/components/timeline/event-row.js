// One timeline event as a row of the Events view, with its owner snapshots, and one ownership
// interval as a row of the Ownership sessions view. Event rows are memoised: the timeline hook
// keeps the records of events already shown, so a poll that brings nothing new draws no row. A
// row's snapshots are drawn once its disclosure is opened: a page of 100 rows spent more than
// half its drawing time on snapshots nobody had opened.
import { html } from 'htm/preact';
import { memo } from 'preact/compat';
import { useState } from 'preact/hooks';
import { Icon } from '../icons.js';
import { ProjectActions } from '../projects/project-actions.js';
import { RunAgainButton } from '../recovery/run-again-button.js';
import { countRender } from '../../logic/render-count.js';
import { eventHeading, localDateTime, ownerName, pidText, timeOfDay } from '../../logic/timeline.js';

const commandText = (entry) => entry?.launch?.command || (entry?.command?.length ? entry.command.join(' ') : '');

function launchSource(launch) {
  if (launch.relaunchedAt) return 'Relaunched by Kelvane';
  return String(launch.source ?? '').replaceAll('_', ' ');
}

/** What the port timeline saw of one owner: its identity, command, launch and ancestry. */
export function Snapshot({ title, observation, projects }) {
  const entry = observation.process ?? {};
  const launch = entry.launch ?? null;
  const identity = entry.pid != null && entry.startedAt != null ? `PID ${entry.pid} · started ${localDateTime(entry.startedAt)}` : 'unknown';
  const repository = entry.project?.repository;
  const ancestors = observation.ancestors ?? [];
  return html`<div class="timeline-snapshot">
    <h4>${title} · ${entry.project?.name || entry.process || 'unknown'}</h4>
    <dl class="snapshot-pairs">
      <dt>Process identity</dt><dd class="mono">${identity}</dd>
      <dt>Command</dt><dd class="mono">${commandText(entry) || 'Unavailable'}</dd>
      ${launch ? html`<dt>Launch source</dt><dd>${launchSource(launch)}</dd>` : null}
      ${launch?.runId ? html`<dt>History run</dt><dd class="mono">${launch.runId}</dd>` : null}
      ${launch?.launchRoot ? html`<dt>Launch root</dt><dd class="mono">PID ${launch.launchRoot.pid}</dd>` : null}
      <dt>Executable</dt><dd class="mono">${entry.executable || 'Unavailable'}</dd>
      <dt>Working directory</dt><dd class="mono">${launch?.workingDirectory || entry.cwd || 'Unavailable'}</dd>
      <dt>User / parent</dt><dd>${entry.user || 'Unknown'} · PID ${entry.parentPid ?? 'unknown'}</dd>
      ${repository ? html`<dt>Repository</dt><dd>${repository.owner}/${repository.repository}</dd>` : null}
    </dl>
    ${ancestors.length ? html`<div class="snapshot-ancestry"><span class="section-label">Observed ancestry</span>
      ${ancestors.map((ancestor) => html`<div class="ancestor" key=${`${ancestor.identity?.pid}:${ancestor.identity?.startedAt}`}>
        <span>↑ ${ancestor.name} · PID ${ancestor.identity?.pid}</span><code>${(ancestor.command ?? []).join(' ')}</code></div>`)}
    </div>` : null}
    ${entry.project && projects ? html`<${ProjectActions} store=${projects} project=${entry.project} />` : null}
  </div>`;
}

function Marker({ type }) {
  if (type === 'PROCESS_RESTARTED') return html`<span class="timeline-marker"><${Icon} name="restart" size=${13} /></span>`;
  return html`<span class=${`timeline-marker dot${type === 'PORT_RELEASED' ? ' hollow' : ''}`}></span>`;
}

/** `on`: {selectPort, finished}; `entries`: the latest scan, for the run-again button. */
export const EventRow = memo(function EventRow({ event, entries, requestAction, recovery, projects, on }) {
  countRender('timeline-event');
  const owner = event.process?.process ?? null;
  const before = event.previousProcess?.process ?? null;
  const shown = owner ?? before;
  const name = ownerName(shown);
  const both = event.process && event.previousProcess;
  const [open, setOpen] = useState(false);
  return html`<article class=${`timeline-event ${String(event.eventType).toLowerCase()}`} data-event-id=${event.id}>
    <time class="mono timeline-time" title=${localDateTime(event.timestamp)}>${timeOfDay(event.timestamp)}</time>
    <${Marker} type=${event.eventType} />
    <div class="timeline-body">
      <div class="timeline-event-head">
        <h4>${eventHeading(event)}</h4>
        <button type="button" class="port-chip mono" onClick=${() => on.selectPort(event.port)}>:${event.port}</button>
        <${RunAgainButton} context=${shown?.launch ?? null}
          entries=${entries} requestAction=${requestAction} recovery=${recovery} finished=${on.finished} />
      </div>
      <p class="timeline-owner">${name ?? 'Owner unavailable'}${shown?.project ? ` · ${shown.serviceName || shown.process}` : ''}</p>
      <p class="timeline-meta"><span>${event.protocol} · ${event.address}</span><span class="mono">${pidText(event)}</span>
        ${shown?.project?.displayPath ? html`<span>${shown.project.displayPath}</span>` : null}</p>
      ${event.uncertain ? html`<p class="muted timeline-uncertain">Transition time unknown; this is the first observation after a monitoring gap.</p>` : null}
      <details class="timeline-snapshots" onToggle=${(toggled) => setOpen(toggled.currentTarget.open)}>
        <summary>Snapshot details${event.correlationId ? ' · correlated with the preceding release' : ''}</summary>
        ${open && both ? html`<${Snapshot} title="Previous owner" observation=${event.previousProcess} projects=${projects} />` : null}
        ${!open ? null : event.process ? html`<${Snapshot} title="Observed owner" observation=${event.process} projects=${projects} />`
          : event.previousProcess ? html`<${Snapshot} title="Released owner" observation=${event.previousProcess} projects=${projects} />` : null}
      </details>
    </div>
  </article>`;
});

export const ownerSummary = (entry) => entry?.project?.name || entry?.serviceName || entry?.process || 'unknown';

export function OwnershipRow({ interval, entries, requestAction, recovery, finished }) {
  const entry = interval.owner?.process ?? null;
  return html`<article class="ownership-row" data-interval-id=${interval.id}>
    <span class="mono ownership-span">${timeOfDay(interval.startedAt)} → ${timeOfDay(interval.endedAt)}</span>
    <div class="ownership-body">
      <strong>${interval.owner ? ownerSummary(entry) : 'Available'}</strong>
      <p class="timeline-meta">${interval.endpoint}${interval.owner ? ` · PID ${entry?.pid ?? 'unknown'}` : ''}</p>
      <small class="muted">${interval.uncertainStart ? 'Already present when monitoring resumed. ' : ''}Interval bounded by observed events.</small>
    </div>
    ${interval.owner ? html`<${RunAgainButton} context=${entry?.launch ?? null} entries=${entries} requestAction=${requestAction}
      recovery=${recovery} finished=${finished} />` : null}
  </article>`;
}
