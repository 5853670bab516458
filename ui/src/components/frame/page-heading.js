import { html } from 'htm/preact';
import { Icon } from '../icons.js';
import { useApp } from '../../state/app-state.js';
import { SCAN_BUSY_DELAY_MS, useHeldFlag } from '../../state/held-flag.js';
import { useMonitorValue } from '../../state/monitor-store.js';
import { tooltipHint } from '../../logic/format.js';

export const SUBTITLES = {
  'Conflict Autopilot': 'Port conflicts, with a clear next step.',
  Projects: 'Your projects. A home for every local service.',
  Ports: 'Your local ports. A little less mystery.',
  Processes: 'The processes behind your local services.',
  Overview: 'A little clarity for your local environment.',
  Favorites: 'The ports you care about—and the commands that bring them back.',
  History: 'What you ran, where it ran, and how to run it again.',
  'Check Port': 'Find a free port. Or find what’s in the way.',
  Settings: 'Make yourself at home.',
};

const WITHOUT_ACTIONS = new Set(['Settings', 'History', 'Conflict Autopilot']);

export function LiveControl({ monitor }) {
  const dimmed = monitor.paused || monitor.error !== null;
  const label = monitor.paused ? 'Resume live updates' : 'Pause live updates';
  return html`<button type="button" class=${`live-control${dimmed ? ' is-paused' : ''}`} aria-label=${label} title=${label}
    onClick=${() => monitor.setPaused(!monitor.paused)}>
    <span class=${`status-dot${dimmed ? ' paused' : ''}`}></span>
    <span>${monitor.status}</span>
    <span class="live-divider"></span>
    <${Icon} name=${monitor.paused ? 'play' : 'pause'} size=${12} />
  </button>`;
}

export function PageHeading({ monitor }) {
  const app = useApp();
  const { page } = app;
  const scanBusy = useHeldFlag(useMonitorValue(monitor, (state) => state.scanning), SCAN_BUSY_DELAY_MS);
  const count = page === 'Ports' ? monitor.ports.length : page === 'Favorites' ? app.favorites.length : null;
  return html`<div class="page-heading">
    <div>
      <div class="title-line"><h1>${page}</h1>${count !== null ? html`<span class="heading-count">${count}</span>` : null}</div>
      <p class="page-subtitle">${SUBTITLES[page]}</p>
    </div>
    ${WITHOUT_ACTIONS.has(page) ? null : html`<div class="heading-actions">
      <${LiveControl} monitor=${monitor} />
      <button type="button" class="button refresh-button" disabled=${scanBusy}
        title=${`Refresh ports (${tooltipHint(app.platform, 'R')})`} onClick=${() => monitor.refresh()}>
        <${Icon} name="refresh" size=${14} class=${scanBusy ? 'spin' : ''} /> Refresh
      </button>
      ${page === 'Favorites' ? html`<button type="button" class="button primary" onClick=${() => app.navigate('Check Port')}>Watch a port</button>` : null}
    </div>`}
  </div>`;
}
