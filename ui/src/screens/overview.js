import { html } from 'htm/preact';
import { useMemo } from 'preact/hooks';
import { Icon } from '../components/icons.js';
import { StatsGrid } from '../components/ports/stats-grid.js';
import { ServiceIcon } from '../components/ports/service.js';
import { Uptime } from '../components/ports/uptime.js';
import { useApp } from '../state/app-state.js';
import { serviceKind } from '../logic/ports.js';
import { recentlyStarted, waitingState, watchedPorts } from '../logic/screens.js';
import { WaitingState } from '../components/ports/waiting-state.js';

export function OverviewScreen({ monitor, actions }) {
  const app = useApp();
  const { ports } = monitor;
  const recent = useMemo(() => recentlyStarted(ports), [ports]);
  const watched = useMemo(() => watchedPorts(app.favorites, ports), [app.favorites, ports]);
  // Until a scan has answered, neither list can say a service is missing or a port is free.
  const waiting = waitingState(monitor);
  return html`<${StatsGrid} entries=${ports} ready=${monitor.scanned} />
    <div class="overview-grid">
      <section class="panel">
        <div class="panel-heading overview-heading"><${Icon} name="history" size=${14} /><h2>Recently started</h2><span class="subtle">Process uptime</span></div>
        ${waiting ? html`<${WaitingState} waiting=${waiting} />` : recent.length === 0
          ? html`<div class="empty-state"><${Icon} name="network" size=${22} /><h3>Quiet seas.</h3><p>No active services found.</p></div>`
          : recent.map((entry) => html`<button type="button" class="overview-row" key=${entry.id} onClick=${() => actions.inspect(entry)}>
              <${ServiceIcon} entry=${entry} />
              <span class="overview-name"><strong>${entry.project?.name ?? entry.process}</strong><small>${serviceKind(entry).label}</small></span>
              <span class="mono">:${entry.port}</span>
              <span class="mono muted"><${Uptime} startedAt=${entry.startedAt} /></span>
              <${Icon} name="arrowRight" size=${13} />
            </button>`)}
      </section>
      <section class="panel">
        <div class="panel-heading overview-heading"><${Icon} name="star" size=${14} /><h2>Watched ports</h2>
          <button type="button" class="text-button" onClick=${() => app.navigate('Favorites')}>View all <${Icon} name="arrowRight" size=${12} /></button></div>
        ${watched.length === 0
          ? html`<div class="empty-state"><${Icon} name="star" size=${22} /><h3>Keep your ports in sight.</h3><p>Star a port to watch its availability here.</p></div>`
          : watched.map(({ port, entry }) => html`<button type="button" class="overview-row watched-row" key=${port}
              onClick=${() => (entry ? actions.inspect(entry) : app.navigate('Favorites'))}>
              <span class="mono watched-port">:${port}</span>
              <span class="overview-name">${entry ? entry.process : waiting ? 'Waiting for the first scan' : 'Ready when you are'}</span>
              ${waiting && !entry ? null : html`<span class=${`watch-badge${entry ? ' in-use' : ''}`}>${entry ? 'IN USE' : 'AVAILABLE'}</span>`}
            </button>`)}
      </section>
    </div>
    <p class="overview-note"><${Icon} name="shield" size=${13} /> A little clarity for your local environment. All monitoring stays on this machine.</p>`;
}
