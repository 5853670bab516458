// The ports panel of the Ports and Processes pages: view tabs, search, scope, protocol chips,
// the system switch, the free-port card or the table, and the footer.
import { html } from 'htm/preact';
import { useEffect, useMemo, useRef } from 'preact/hooks';
import { Icon } from '../icons.js';
import { KeyCap, ToggleSwitch } from '../controls.js';
import { FreePortCard } from './free-port-card.js';
import { PortsTable } from './ports-table.js';
import { useApp } from '../../state/app-state.js';
import { keyHint } from '../../logic/format.js';
import { waitingState } from '../../logic/screens.js';
import { POPOVER_SCOPES, freePort, portSearchFilter, protocolCounts, sortEntries } from '../../logic/ports.js';

export function useShownList(app, monitor) {
  const { query, filter, settings, sort, ascending } = app;
  return useMemo(
    () => sortEntries(portSearchFilter(monitor.ports, query, filter, settings.showSystem), sort, ascending),
    [monitor.ports, query, filter, settings.showSystem, sort, ascending],
  );
}

function ScopePopover() {
  const app = useApp();
  const wrapper = useRef(null);
  useEffect(() => {
    if (!app.filtersOpen) return undefined;
    const close = (event) => {
      if (wrapper.current && !wrapper.current.contains(event.target)) app.setFiltersOpen(false);
    };
    document.addEventListener('mousedown', close);
    return () => document.removeEventListener('mousedown', close);
  }, [app.filtersOpen]);
  return html`<div class="filter-popover-wrapper" ref=${wrapper}>
    <button type="button" class=${`button filter-button${app.filtersOpen ? ' pressed' : ''}`} aria-expanded=${app.filtersOpen ? 'true' : 'false'}
      onClick=${() => app.setFiltersOpen(!app.filtersOpen)}>
      <${Icon} name="sliders" size=${14} /> Filters
      ${app.filter !== 'All' ? html`<span class="filter-dot"></span>` : null}
      <${Icon} name="chevronDown" size=${12} />
    </button>
    ${app.filtersOpen ? html`<div class="filter-popover" role="menu" aria-label="Connection scope">
      <div class="section-label">CONNECTION SCOPE</div>
      ${POPOVER_SCOPES.map(([scope, label]) => html`<button type="button" role="menuitemradio" aria-checked=${app.filter === scope ? 'true' : 'false'}
        class="popover-option" onClick=${() => { app.setFilter(scope); app.setFiltersOpen(false); }}>
        <span>${label}</span>${app.filter === scope ? html`<${Icon} name="check" size=${13} />` : null}
      </button>`)}
    </div>` : null}
  </div>`;
}

export function PortsPanel({ monitor, grouped = false, groupHeader = null, handlers }) {
  const app = useApp();
  const { settings } = app;
  const shown = useShownList(app, monitor);
  const counts = useMemo(() => protocolCounts(monitor.ports), [monitor.ports]);
  const free = useMemo(() => freePort(monitor.ports, app.query), [monitor.ports, app.query]);
  // A plain number is searched as text (a pid, a part of a command); the free-port card stands in
  // for the table only when nothing matches, so it never hides a row the search keeps.
  const showFree = free !== null && monitor.error === null && monitor.scanned && shown.length === 0;
  const waiting = waitingState(monitor);
  const searchRef = useRef(null);
  const chipScopes = ['All', 'TCP', 'UDP'];

  useEffect(() => {
    const focus = () => searchRef.current?.focus();
    window.addEventListener('kelvane:focus-search', focus);
    return () => window.removeEventListener('kelvane:focus-search', focus);
  }, []);

  return html`<section class="ports-panel panel">
    <div class="table-top">
      <div class="view-tabs" role="tablist" aria-label="Port grouping">
        <button type="button" role="tab" class=${`view-tab${grouped ? '' : ' active'}`} aria-selected=${grouped ? 'false' : 'true'}
          onClick=${() => grouped && app.navigate('Ports')}><${Icon} name="list" size=${13} /> Ports view</button>
        <button type="button" role="tab" class=${`view-tab${grouped ? ' active' : ''}`} aria-selected=${grouped ? 'true' : 'false'}
          onClick=${() => !grouped && app.navigate('Processes')}><${Icon} name="terminal" size=${13} /> Processes view</button>
      </div>
      <span class="scan-interval"><${Icon} name="refresh" size=${11} />${monitor.paused ? 'Auto-refresh paused' : `Updates every ${settings.refreshInterval}s`}</span>
    </div>
    <div class="table-controls">
      <label class="search-field">
        <${Icon} name="search" size=${14} />
        <input ref=${searchRef} type="text" aria-label="Search ports" placeholder="Search projects, ports, or PIDs…"
          value=${app.query} onInput=${(event) => app.setQuery(event.currentTarget.value)} spellcheck=${false} />
        ${app.query
          ? html`<button type="button" class="icon-button" title="Clear search" aria-label="Clear search" onClick=${() => app.setQuery('')}><${Icon} name="x" size=${12} /></button>`
          : html`<${KeyCap}>${keyHint(app.platform, 'F')}<//>`}
      </label>
      <div class="table-options">
        <${ScopePopover} />
        <button type="button" class="button icon-button" title="Reverse sort direction" aria-label="Reverse sort direction"
          onClick=${() => app.setSort({ sort: app.sort, ascending: !app.ascending })}><${Icon} name="arrowUpDown" size=${14} /></button>
      </div>
    </div>
    <div class="filter-row">
      <div class="filter-chips">
        ${chipScopes.map((scope) => html`<button type="button" class=${`filter-chip${app.filter === scope ? ' active' : ''}`}
          aria-pressed=${app.filter === scope ? 'true' : 'false'} onClick=${() => app.setFilter(scope)}>
          ${scope === 'All' ? 'All ports' : scope} <span class="mono">${counts[scope]}</span></button>`)}
        ${chipScopes.includes(app.filter) ? null : html`<button type="button" class="filter-chip active" aria-label=${`Clear scope ${app.filter}`}
          onClick=${() => app.setFilter('All')}>${app.filter} <${Icon} name="x" size=${11} /></button>`}
      </div>
      <div class="hide-system"><span>Hide system processes</span>
        <${ToggleSwitch} on=${!settings.showSystem} label="Hide system processes" onChange=${() => app.updateSetting('showSystem', !settings.showSystem)} />
      </div>
    </div>
    ${showFree
      ? html`<${FreePortCard} port=${free} stale=${monitor.paused} />`
      : html`<${PortsTable} rows=${shown} query=${app.query} sort=${app.sort} ascending=${app.ascending} onSort=${app.setSort}
          favorites=${app.favorites} handlers=${handlers} groupHeader=${groupHeader} waiting=${waiting} />`}
    <div class="table-footer">
      <span>Showing ${showFree ? 0 : shown.length} of ${monitor.ports.length} ports${settings.showSystem ? '' : html`<span class="hidden-count"> · System processes hidden</span>`}</span>
      <span class="table-hint"><span class="row-hint">Click a row to inspect</span><span class="footer-separator"> · </span>Right-click for actions</span>
    </div>
  </section>`;
}

export function InsightBanner() {
  const app = useApp();
  return html`<div class="insight-banner">
    <span class="insight-icon"><${Icon} name="eye" size=${16} /></span>
    <div><strong>A clearer view of your localhost.</strong><p>Find the process. Free the port. Get back to building.</p></div>
    <button type="button" class="text-button" onClick=${() => app.navigate('Check Port')}>Check a port <${Icon} name="arrowRight" size=${12} /></button>
  </div>`;
}
