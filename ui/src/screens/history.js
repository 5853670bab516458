// The History page, in two tabs. Run History: the commands command recovery has recorded, grouped
// per command with their latest run, a Recently run strip, search and filters, and the details of
// one command; the list draws only the cards in view (the document scrolls it) and a poll that
// brings nothing new draws no card. Port Timeline: components/timeline/port-timeline.js.
import { html } from 'htm/preact';
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import { Icon } from '../components/icons.js';
import { CommandCard } from '../components/history/command-card.js';
import { PortTimeline } from '../components/timeline/port-timeline.js';
import { RunDetails } from '../components/history/run-details.js';
import { useRowSlots, useVirtualRows } from '../components/virtual-rows.js';
import { useApp } from '../state/app-state.js';
import { useRunHistory } from '../state/run-history.js';
import { useCommandRuns } from '../state/command-runs.js';
import { useProjectList } from '../state/project-store.js';
import {
  DEFAULT_RANGE, HISTORY_LIMIT, OUTCOMES, RANGES, commandKey, pinPort, pinnedText, recentlyRun, runningEntries,
} from '../logic/recovery.js';
import { errorText } from '../logic/errors.js';

const CARD_ESTIMATE = 96;

function Gap({ height }) {
  if (height <= 0) return null;
  return html`<div class="virtual-gap" aria-hidden="true" style=${{ height: `${height}px` }}></div>`;
}

/** The full cards, drawn only where in view; each card's height is measured once drawn. */
function CommandList({ commands, findEntry, runs, handlers, topKey }) {
  const list = useRef(null);
  const [measured, setMeasured] = useState(() => new Map());
  const [focusedKey, setFocusedKey] = useState(null);
  const items = useMemo(() => commands.map((command) => ({ key: commandKey(command), command })), [commands]);
  const heights = useMemo(() => items.map((item) => measured.get(item.key) ?? CARD_ESTIMATE), [items, measured]);
  const focusedIndex = focusedKey === null ? -1 : items.findIndex((item) => item.key === focusedKey);
  const plan = useVirtualRows({ heights, listRef: list, keep: focusedIndex >= 0 ? [focusedIndex] : [], topKey });
  const slotOf = useRowSlots(plan, items, () => 'card');

  useLayoutEffect(() => {
    const element = list.current;
    if (!element) return;
    let next = null;
    for (const row of element.querySelectorAll(':scope > .command-row')) {
      const height = row.offsetHeight;
      const key = row.getAttribute('data-key');
      if (height > 0 && measured.get(key) !== height) {
        next ??= new Map(measured);
        next.set(key, height);
      }
    }
    if (next) setMeasured(next);
  });

  useLayoutEffect(() => {
    const element = list.current;
    if (!element) return undefined;
    const keyOf = (target) => target?.closest?.('.command-row')?.getAttribute('data-key') ?? null;
    const onIn = (event) => setFocusedKey(keyOf(event.target));
    const onOut = (event) => { if (!element.contains(event.relatedTarget)) setFocusedKey(null); };
    element.addEventListener('focusin', onIn);
    element.addEventListener('focusout', onOut);
    return () => {
      element.removeEventListener('focusin', onIn);
      element.removeEventListener('focusout', onOut);
    };
  }, []);

  const body = [];
  plan.runs.forEach((run, ordinal) => {
    body.push(html`<${Gap} key=${`gap:${ordinal}`} height=${run.gap} />`);
    for (let index = run.start; index < run.end; index += 1) {
      const { key, command } = items[index];
      const id = command.launchContext.id;
      body.push(html`<div class="command-row" key=${slotOf(key)} data-key=${key}>
        <${CommandCard} command=${command} entry=${findEntry(command.launchContext)} busy=${runs.busy.has(id)}
          feedback=${runs.feedback.get(id) ?? null} handlers=${handlers} dataKey=${key} />
      </div>`);
    }
  });
  body.push(html`<${Gap} key="gap:end" height=${plan.after} />`);
  return html`<div class="command-list" ref=${list}>${body}</div>`;
}

/** `showTimeline(port | null)`: the switch to the Port Timeline with that port selected. */
function RunHistory({ recovery, monitor, actions, projects, showTimeline }) {
  const app = useApp();
  const [search, setSearch] = useState('');
  const [outcome, setOutcome] = useState('');
  const [range, setRange] = useState(DEFAULT_RANGE);
  const history = useRunHistory(recovery, { search, state: outcome, range, limit: HISTORY_LIMIT });
  const runs = useCommandRuns({ recovery, app, after: () => Promise.all([history.refresh(), monitor.refresh()]) });
  const recentProjects = useProjectList(projects).projects;
  // The open details: the command's key, the copy it opened with and the pins it shows.
  const [details, setDetails] = useState(null);

  const findEntry = useMemo(() => runningEntries(monitor.ports), [monitor.ports]);
  const latest = useRef(null);
  latest.current = { runs, actions, history, app, recovery, showTimeline };

  const handlers = useMemo(() => ({
    runAgain: (command) => latest.current.runs.start(command),
    restart: (entry) => {
      setDetails(null);
      latest.current.actions.requestAction(entry, 'restart');
    },
    open: (entry) => latest.current.actions.inspect(entry),
    details: (command) => setDetails({ key: commandKey(command), command, pinnedPorts: null }),
  }), []);

  const commands = history.commands;
  const recent = useMemo(() => recentlyRun(commands), [commands]);
  const shown = details ? commands.find((command) => commandKey(command) === details.key) ?? details.command : null;

  const pin = useCallback(async (command, port, pinned) => {
    const { recovery: client, history: store, app: shell } = latest.current;
    try {
      await client.pin(port, command.launchContext.id, pinned);
      await store.refresh();
      setDetails((current) => (current && current.key === commandKey(command) ? { ...current, pinnedPorts: pinned ? [port] : [] } : current));
      shell.notify(pinnedText(port, pinned));
    } catch (error) {
      shell.notify(errorText(error), true);
    }
  }, []);

  const remove = useCallback(async (id) => {
    const { recovery: client, history: store, app: shell } = latest.current;
    try {
      await client.removeRun(id);
      await store.refresh();
      setDetails(null);
      shell.notify('Run removed from history.');
    } catch (error) {
      shell.notify(errorText(error), true);
    }
  }, []);

  const filtered = search !== '' || outcome !== '';
  const topKey = `${search}\n${outcome}\n${range}`;
  let list;
  if (history.loading && !history.page) {
    list = html`<div class="empty-state"><${Icon} name="clock" size=${22} /><p>Reading command history…</p></div>`;
  } else if (commands.length) {
    list = html`<${CommandList} commands=${commands} findEntry=${findEntry} runs=${runs} handlers=${handlers} topKey=${topKey} />`;
  } else {
    list = html`<div class="empty-state"><${Icon} name="history" size=${22} /><h3>No matching commands yet.</h3>
      <p>${filtered ? 'Try another search or outcome filter.' : 'Commands captured by shell integration will become reusable launch points here.'}</p></div>`;
  }

  const project = shown ? recentProjects.find((item) => item.identity.rootPath === shown.launchContext.projectId)?.identity ?? null : null;
  return html`<div class="history-workspace">
    ${recent.length ? html`<section class="recently-run">
      <div class="section-label">RECENTLY RUN</div>
      <h3 class="recently-heading">Pick up where you left off</h3>
      <div class="recent-grid">${recent.map((command) => {
        const id = command.launchContext.id;
        return html`<${CommandCard} key=${commandKey(command)} compact=${true} command=${command} entry=${findEntry(command.launchContext)}
          busy=${runs.busy.has(id)} feedback=${runs.feedback.get(id) ?? null} handlers=${handlers} dataKey=${commandKey(command)} />`;
      })}</div>
    </section>` : null}
    <section class="panel history-panel">
      <div class="history-filters">
        <label class="search-field">
          <${Icon} name="search" />
          <input type="text" aria-label="Search run history" placeholder="Search projects, commands, directories, or ports…"
            value=${search} spellcheck=${false} onInput=${(event) => setSearch(event.currentTarget.value)} />
        </label>
        <select class="select" aria-label="Run status" value=${outcome} onChange=${(event) => setOutcome(event.currentTarget.value)}>
          ${OUTCOMES.map(([value, label]) => html`<option value=${value}>${label}</option>`)}
        </select>
        <select class="select" aria-label="Run history time range" value=${range} onChange=${(event) => setRange(event.currentTarget.value)}>
          ${RANGES.map(([value, label]) => html`<option value=${value}>${label}</option>`)}
        </select>
      </div>
      ${history.error ? html`<div class="error-banner" role="alert"><${Icon} name="alert" size=${17} /><div class="error-text"><p>${history.error}</p></div></div>` : null}
      <div class="history-heading">
        <h3>Command history</h3><span class="count-badge">${commands.length}</span>
        <button type="button" class="text-button" onClick=${() => showTimeline(null)}>Port Timeline <${Icon} name="external" size=${12} /></button>
      </div>
      ${list}
    </section>
    ${shown ? html`<${RunDetails} command=${shown} pinnedPorts=${details.pinnedPorts ?? shown.pinnedPorts ?? []}
      runs=${history.runs.filter((run) => run.fingerprint === shown.latestRun.fingerprint)}
      entry=${findEntry(shown.launchContext)} busy=${runs.busy.has(shown.launchContext.id)} project=${project}
      pinPort=${pinPort(shown, app.favorites)} recovery=${recovery}
      on=${{
        close: () => setDetails(null),
        restart: handlers.restart,
        runAgain: handlers.runAgain,
        pin,
        remove,
        timeline: (port) => { setDetails(null); showTimeline(port); },
        openProject: (identity) => projects.action(identity, 'editor'),
      }} />` : null}
  </div>`;
}

/**
 * `initialPort`: the port the page was opened for (openTimelineForPort), or null; it opens the
 * Port Timeline on that port, and a new one selects it and switches there.
 */
export function HistoryScreen({ backend, recovery, monitor, actions, projects, initialPort = null }) {
  const [tab, setTab] = useState(initialPort !== null ? 'timeline' : 'runs');
  const [port, setPort] = useState(initialPort);
  const seen = useRef(initialPort);
  useEffect(() => {
    if (initialPort === seen.current) return;
    seen.current = initialPort;
    // A new port opens the Port Timeline on it; the sidebar clears the port and opens Run History.
    setPort(initialPort);
    setTab(initialPort !== null ? 'timeline' : 'runs');
  }, [initialPort]);
  const showTimeline = useCallback((next) => {
    setPort(next ?? null);
    setTab('timeline');
  }, []);
  const tabButton = (id, label) => html`<button type="button" role="tab" class=${`view-tab${tab === id ? ' active' : ''}`}
    aria-selected=${tab === id ? 'true' : 'false'} onClick=${() => setTab(id)}>${label}</button>`;
  return html`<div class="history-screen">
    <div class="view-tabs history-tabs" role="tablist" aria-label="History mode">
      ${tabButton('runs', 'Run History')}${tabButton('timeline', 'Port Timeline')}
    </div>
    ${tab === 'runs'
      ? html`<${RunHistory} recovery=${recovery} monitor=${monitor} actions=${actions} projects=${projects} showTimeline=${showTimeline} />`
      : html`<${PortTimeline} backend=${backend} recovery=${recovery} monitor=${monitor} actions=${actions} projects=${projects}
        port=${port} setPort=${setPort} />`}
  </div>`;
}
