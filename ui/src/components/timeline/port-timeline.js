// The Port Timeline: who owned which port when, read from the local port timeline. Filters by
// port, text, event type and time range; the Events view groups the events by day and by
// monitoring session, the Ownership sessions view draws the intervals derived from the page; new
// events wait behind "Show new activity" while the page is scrolled down.
import { html } from 'htm/preact';
import { useCallback, useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { Icon } from '../icons.js';
import { EventRow, OwnershipRow } from './event-row.js';
import { HistorySettingsBlock } from './history-settings.js';
import { RecurringPanel } from './recurring-panel.js';
import { useApp } from '../../state/app-state.js';
import { useTimeline } from '../../state/timeline.js';
import {
  DEFAULT_TIMELINE_RANGE, EVENT_TYPES, PORT_ALERT, TIMELINE_RANGES, eventItems, localDateTime, ownershipIntervals,
  parseTimelinePort, recordingStatus, shownEvents, timelineQuery, timelineSince,
} from '../../logic/timeline.js';

function Sessions({ sessions }) {
  const listed = sessions.slice(0, 10);
  return html`<details class="timeline-sessions">
    <summary>Monitoring sessions · unknown periods are not availability</summary>
    ${listed.map((session, index) => html`<div class="timeline-session" key=${session.id}>
      ${index > 0 ? html`<p class="muted">Monitoring unavailable between these sessions. A clock adjustment may also change displayed times.</p>` : null}
      <p><strong>Monitoring resumed</strong> ${localDateTime(session.startedAt)}<br />
        ${session.endedAt != null ? 'Monitoring stopped' : 'Last observed'} ${localDateTime(session.lastObserved)} · ${session.reason}</p>
    </div>`)}
  </details>`;
}

function CurrentPanel({ port, entries, paused, watched, toggle, inspect }) {
  const here = entries.filter((entry) => entry.port === port);
  return html`<section class="panel timeline-current">
    <div class="timeline-current-head">
      <span class="section-label">${paused ? 'LAST OBSERVED' : 'CURRENTLY'}</span>
      <strong class="mono">:${port}</strong>
      <button type="button" class=${`star-button${watched ? ' is-favorite' : ''}`} aria-label=${watched ? 'Unwatch timeline port' : 'Watch timeline port'}
        onClick=${toggle}><${Icon} name="star" size=${14} /></button>
    </div>
    ${here.length ? here.map((entry) => html`<div class="timeline-current-entry" key=${entry.id}>
      <strong>${entry.project?.name || entry.process}</strong>
      <p>${entry.serviceName || entry.process} · PID ${entry.pid ?? 'unavailable'} · ${entry.protocol} · ${entry.address}</p>
      <small class="muted">${entry.project?.displayPath || entry.cwd || ''}</small>
      <button type="button" class="button" onClick=${() => inspect(entry)}>Inspect Process <${Icon} name="arrowRight" size=${12} /></button>
    </div>`) : html`<p class="muted">${paused ? 'Current availability is unknown.' : 'No listener in the latest scan.'}</p>`}
  </section>`;
}

/** `port` and `setPort`: the History screen's selected port. */
export function PortTimeline({ backend, monitor, actions, projects, recovery, port, setPort }) {
  const app = useApp();
  const [portText, setPortText] = useState(port === null ? '' : String(port));
  const [portInvalid, setPortInvalid] = useState(false);
  const [search, setSearch] = useState('');
  const [eventType, setEventType] = useState('');
  const [range, setRange] = useState({ value: DEFAULT_TIMELINE_RANGE, since: timelineSince(DEFAULT_TIMELINE_RANGE) });
  const [view, setView] = useState('events');

  // A port chosen from outside (a chip, a row's port, the drawer) rewrites the text.
  const shownPort = useRef(port);
  useEffect(() => {
    if (shownPort.current === port) return;
    shownPort.current = port;
    setPortText(port === null ? '' : String(port));
    setPortInvalid(false);
  }, [port]);

  const query = timelineQuery({ port, search, eventType, since: range.since, view });
  const timeline = useTimeline(backend, query);
  const page = timeline.page;

  const latest = useRef(null);
  latest.current = { timeline, monitor, app, setPort };
  const finished = useCallback((message, error) => {
    const { app: shell, timeline: hook, monitor: ports } = latest.current;
    shell.notify(message, error);
    if (!error) {
      hook.refresh();
      ports.refresh();
    }
  }, []);
  const selectPort = useCallback((next) => latest.current.setPort(next), []);
  const on = useMemo(() => ({ selectPort, finished }), [selectPort, finished]);

  function editPort(text) {
    setPortText(text);
    const parsed = parseTimelinePort(text);
    if (parsed.invalid) {
      setPortInvalid(true);
      return;
    }
    setPortInvalid(false);
    shownPort.current = parsed.port;
    setPort(parsed.port);
  }

  function allPorts() {
    shownPort.current = null;
    setPort(null);
    setPortText('');
    setPortInvalid(false);
    setSearch('');
    setEventType('');
  }

  const filtered = view === 'events' && (search !== '' || eventType !== '');
  const events = useMemo(() => shownEvents(page?.events ?? [], filtered), [page, filtered]);
  const items = useMemo(() => eventItems(events, page?.sessions ?? []), [events, page]);
  const intervals = useMemo(() => (view === 'sessions' ? ownershipIntervals(page?.events ?? [], page?.sessions ?? []) : []), [view, page]);
  const paused = monitor.paused || monitor.error !== null || !monitor.scanned;
  const status = recordingStatus({ paused: monitor.paused, scanFailed: monitor.error !== null || !monitor.scanned, monitoring: page?.monitoring === true });
  const rowProps = { entries: monitor.ports, requestAction: actions.requestAction, recovery, projects };

  let list;
  if (timeline.loading && !page) {
    list = html`<div class="empty-state"><${Icon} name="refresh" size=${22} class="spin" /><p>${search !== '' ? 'Searching…' : 'Reading local history…'}</p></div>`;
  } else if (page?.events?.length) {
    list = view === 'events'
      ? html`<div class="timeline-list">${items.map((item) => {
        if (item.kind === 'day') return html`<h4 class="timeline-day" key=${item.key}>${item.label}</h4>`;
        if (item.kind === 'gap') return html`<div class="timeline-gap" key=${item.key}><strong>Monitoring unavailable</strong><p>${item.text}</p></div>`;
        return html`<${EventRow} key=${item.key} event=${item.event} on=${on} ...${rowProps} />`;
      })}</div>`
      : html`<div class="ownership-list">${intervals.map((interval) => html`<${OwnershipRow} key=${interval.id} interval=${interval}
        entries=${monitor.ports} requestAction=${actions.requestAction} recovery=${recovery} finished=${finished} />`)}</div>`;
  } else {
    list = html`<div class="empty-state"><${Icon} name="history" size=${22} /><h3>No matching activity yet.</h3>
      <p>${filtered ? 'Try another search or event filter.' : 'Claims, releases, and restarts will appear as port ownership changes.'}</p></div>`;
  }

  return html`<div class="timeline-workspace">
    <section class="panel timeline-toolbar">
      <div class="timeline-title"><${Icon} name="history" size=${18} />
        <div><h3>Port Timeline</h3><p class="muted">A local flight recorder for your development ports.</p></div>
        <span class="recording-status"><span class=${`status-dot${status.paused ? ' paused' : ''}`}></span>${status.text}</span>
      </div>
      <div class="timeline-filters">
        <label class="field"><span>Port</span>
          <span class="search-field"><input type="text" inputmode="numeric" aria-label="Timeline port" placeholder="All ports" value=${portText}
            onInput=${(event) => editPort(event.currentTarget.value)} /></span></label>
        <label class="field"><span>Search history</span>
          <span class="search-field"><${Icon} name="search" />
            <input type="text" aria-label="Search history" placeholder="Project, process, PID 48291…" value=${search} spellcheck=${false}
              disabled=${view !== 'events'} onInput=${(event) => setSearch(event.currentTarget.value)} /></span></label>
        <label class="field"><span>Event</span>
          <select class="select" aria-label="Timeline event type" value=${eventType} disabled=${view !== 'events'}
            onChange=${(event) => setEventType(event.currentTarget.value)}>
            <option value="">All events</option>
            ${EVENT_TYPES.map(([value, label]) => html`<option value=${value}>${label}</option>`)}
          </select></label>
        <label class="field"><span>Time range</span>
          <select class="select" aria-label="Timeline time range" value=${range.value}
            onChange=${(event) => { const value = event.currentTarget.value; setRange({ value, since: timelineSince(value) }); }}>
            ${TIMELINE_RANGES.map(([value, label]) => html`<option value=${value}>${label}</option>`)}
          </select></label>
      </div>
      ${portInvalid ? html`<p class="danger-text" role="alert">${PORT_ALERT}</p>` : null}
      <div class="timeline-actions">
        <button type="button" class="text-button" onClick=${allPorts}>All ports</button>
        ${app.favorites.map((watched) => html`<button type="button" key=${watched} class=${`timeline-port-chip${watched === port ? ' selected' : ''}`}
          onClick=${() => { shownPort.current = null; setPort(watched); }}><${Icon} name="star" size=${11} /> :${watched}</button>`)}
        <span class="muted">Watched ports record the same detailed history.</span>
      </div>
    </section>
    ${timeline.error ? html`<div class="error-banner" role="alert"><${Icon} name="alert" size=${17} />
      <div class="error-text"><p>${timeline.error}</p></div><button type="button" class="button" onClick=${timeline.refresh}>Retry</button></div>` : null}
    ${port !== null ? html`<${CurrentPanel} port=${port} entries=${monitor.ports} paused=${paused} watched=${app.favorites.includes(port)}
      toggle=${() => app.toggleFavorite(port)} inspect=${actions.inspect} />` : null}
    ${(page?.recurring ?? []).map((recurrence) => html`<${RecurringPanel} key=${`${recurrence.port}:${recurrence.protocol}:${recurrence.address}`}
      recurrence=${recurrence} backend=${backend} projects=${projects} />`)}
    <section class="panel timeline-events">
      <div class="history-heading">
        <h3>${port !== null ? `History of :${port}` : 'Across all ports'}</h3><span class="count-badge">${events.length}</span>
      </div>
      <div class="view-tabs" role="tablist" aria-label="History view">
        <button type="button" role="tab" class=${`view-tab${view === 'events' ? ' active' : ''}`} aria-selected=${view === 'events' ? 'true' : 'false'}
          onClick=${() => setView('events')}>Events</button>
        <button type="button" role="tab" class=${`view-tab${view === 'sessions' ? ' active' : ''}`} aria-selected=${view === 'sessions' ? 'true' : 'false'}
          onClick=${() => setView('sessions')}>Ownership sessions</button>
      </div>
      <p class="muted timeline-note">Times are observations, to the nearest scan. Activity between scans may be missed. Correlated releases are grouped into their restart; use the release filter to see raw events.</p>
      ${page?.sessions?.length ? html`<${Sessions} sessions=${page.sessions} />` : null}
      ${timeline.pending ? html`<button type="button" class="button show-new" onClick=${timeline.showPending}>Show new activity</button>` : null}
      ${page?.config && !page.config.enabled ? html`<p class="muted">History recording is disabled. Existing records remain available.</p>` : null}
      ${list}
      ${page?.nextCursor != null ? html`<button type="button" class="button" disabled=${timeline.loading} onClick=${timeline.more}>Load older events</button>` : null}
    </section>
    ${page ? html`<section class="panel timeline-storage"><${HistorySettingsBlock} backend=${backend} page=${page} reset=${timeline.reset} full=${false} /></section>` : null}
  </div>`;
}
