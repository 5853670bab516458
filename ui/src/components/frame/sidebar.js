import { html } from 'htm/preact';
import { Icon } from '../icons.js';
import { SIDEBAR_CLAIM, privacyText } from '../../logic/privacy.js';
import { KeyCap } from '../controls.js';
import { useApp } from '../../state/app-state.js';
import { keyHint } from '../../logic/format.js';
import { APP_VERSION } from '../../version.js';

const WORKSPACE = [
  ['Overview', 'Overview', 'overview'],
  ['Ports', 'Ports', 'ports'],
  ['Processes', 'Processes', 'terminal'],
  ['Projects', 'Projects', 'folder'],
  ['Favorites', 'Favorites', 'star'],
  ['History', 'History', 'history'],
  ['Conflict Autopilot', 'Autopilot', 'radar'],
];

export function sidebarStatus(monitor) {
  if (monitor.error !== null) return 'Scan unavailable';
  if (monitor.paused) return 'Monitoring paused';
  return 'Live monitoring';
}

function NavItem({ page, label, icon, count, conflict = false, suffix = null }) {
  const app = useApp();
  const active = app.page === page;
  function go(event) {
    event.preventDefault();
    if (page === 'History') app.setHistoryPort(null);
    app.navigate(page);
  }
  return html`<li>
    <button type="button" class=${`nav-item${active ? ' active' : ''}`} aria-current=${active ? 'page' : undefined} onClick=${go}>
      <${Icon} name=${icon} />
      <span class="nav-name">${label}${suffix}</span>
      ${count != null ? html`<span class=${`nav-count${conflict ? ' conflict-count' : ''}`}>${count}</span>` : null}
    </button>
  </li>`;
}

export function Sidebar({ monitor, conflictCount = 0 }) {
  const app = useApp();
  const dimmed = monitor.paused || monitor.error !== null;
  const counts = {
    Ports: monitor.ports.length,
    Favorites: app.favorites.length > 0 ? app.favorites.length : null,
    'Conflict Autopilot': conflictCount > 0 ? conflictCount : null,
  };
  return html`<aside class="sidebar">
    <a class="brand" href="#" onClick=${(event) => { event.preventDefault(); app.navigate('Ports'); }}>
      <span class="brand-mark"><${Icon} name="target" size=${19} /></span>
      <span class="brand-text"><span class="brand-name">Kelvane</span><span class="brand-tagline">PORTS, PLAINLY</span></span>
    </a>
    <button type="button" class="sidebar-search" onClick=${() => app.setPalette(true)}>
      <${Icon} name="search" size=${14} /><span class="sidebar-search-text">Quick search</span><${KeyCap}>${keyHint(app.platform, 'K')}<//>
    </button>
    <div class="nav-label">WORKSPACE</div>
    <nav aria-label="Main navigation">
      <ul>
        ${WORKSPACE.map(([page, label, icon]) => html`<${NavItem} page=${page} label=${label} icon=${icon}
          count=${counts[page] ?? null} conflict=${page === 'Conflict Autopilot'} />`)}
      </ul>
    </nav>
    <div class="nav-label tools-label">TOOLS</div>
    <nav aria-label="Tools">
      <ul>
        <${NavItem} page="Check Port" label="Check a port" icon="checkCircle" suffix=${html` <span class="small-arrow">↗</span>`} />
        <${NavItem} page="Settings" label="Settings" icon="settings" />
      </ul>
    </nav>
    <div class="sidebar-bottom">
      <div class="local-note">
        <span class="local-note-icon"><${Icon} name="lock" size=${14} /></span>
        <div><strong>Your machine. Your data.</strong><p>Entirely local. Always private.</p><p>${privacyText(SIDEBAR_CLAIM, app.reportsUsage)}</p></div>
      </div>
      <a class="help-link" href="#" onClick=${(event) => { event.preventDefault(); app.setHelp(true); }}>
        <${Icon} name="help" size=${14} /> Help & shortcuts
      </a>
      <div class="sidebar-status">
        <button type="button" class="sidebar-status-button" onClick=${() => monitor.setPaused(!monitor.paused)}>
          <span class=${`status-dot${dimmed ? ' paused' : ''}`}></span>${sidebarStatus(monitor)}
        </button>
        <span class="version mono">v${APP_VERSION}</span>
      </div>
    </div>
  </aside>`;
}
