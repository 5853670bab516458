// The frame: sidebar, header, the page with its heading and banners, the status bar and overlays.
// The app state goes to every screen through AppContext; each area's store is made here and
// handed down to what shows it.
import { html } from 'htm/preact';
import { useMemo } from 'preact/hooks';
import { Icon } from './components/icons.js';
import { Sidebar } from './components/frame/sidebar.js';
import { Header } from './components/frame/header.js';
import { PageHeading } from './components/frame/page-heading.js';
import { ErrorBanner, Footnote, StatusBar, Toast } from './components/frame/status.js';
import { HelpDialog } from './components/help-dialog.js';
import { AppContext, useAppState } from './state/app-state.js';
import { useMonitorStore } from './state/monitor-store.js';
import { useProjectStore } from './state/project-store.js';
import { useProcessActions } from './state/port-actions.js';
import { useShortcuts } from './state/shortcuts.js';
import { useStartAtTop } from './state/page-top.js';
import { followedEntry } from './logic/screens.js';
import { PortsScreen } from './screens/ports.js';
import { SettingsScreen } from './screens/settings.js';
import { OverviewScreen } from './screens/overview.js';
import { CheckPortScreen } from './screens/check-port.js';
import { ProcessDrawer } from './components/process-drawer.js';
import { CommandPalette } from './components/palette.js';
import { ActionConfirmation, OpenConfirmation } from './components/confirmations.js';
import { ContextMenu } from './components/context-menu.js';
import { ProjectsScreen } from './screens/projects.js';
import { ProjectDrawer } from './components/projects/project-drawer.js';
import { CommandConfirmation } from './components/recovery/command-confirmation.js';
import { useRecoveryClient } from './state/recovery-client.js';
import { HistoryScreen } from './screens/history.js';
import { FavoritesScreen } from './screens/favorites.js';
import { AutopilotScreen } from './screens/autopilot.js';
import { ConflictBanner } from './components/autopilot/conflict-banner.js';
import { useAutopilotStore } from './state/autopilot.js';

function WaitingPanel() {
  return html`<section class="panel check-panel waiting-panel">
    <div class="empty-state roomy"><${Icon} name="alert" size=${22} /><h3>Waiting for a successful scan</h3>
    <p>Port availability will appear when the local socket scan completes.</p></div>
  </section>`;
}

function Screen({ page, backend, monitor, projects, actions, recovery, app }) {
  switch (page) {
    case 'History':
      return html`<${HistoryScreen} backend=${backend} recovery=${recovery} monitor=${monitor} actions=${actions} projects=${projects}
        initialPort=${app.historyPort} />`;
    case 'Favorites':
      return html`<${FavoritesScreen} recovery=${recovery} monitor=${monitor} actions=${actions} />`;
    case 'Ports':
    case 'Processes':
      return html`<${PortsScreen} monitor=${monitor} actions=${actions} grouped=${page === 'Processes'} />`;
    case 'Overview':
      return html`<${OverviewScreen} monitor=${monitor} actions=${actions} />`;
    case 'Settings':
      return html`<${SettingsScreen} backend=${backend} applications=${projects.applications} />`;
    case 'Projects':
      return html`<${ProjectsScreen} store=${projects} inspect=${actions.inspect} />`;
    case 'Check Port':
      if (monitor.error !== null || !monitor.scanned) return html`<${WaitingPanel} />`;
      return html`<${CheckPortScreen} monitor=${monitor} actions=${actions} />`;
    default:
      // Conflict Autopilot is drawn above the scan's error banner, in the conflict banner's place.
      return null;
  }
}

export function App({ backend, storage, reporting = null }) {
  const app = useAppState({ backend, storage, reporting });
  const monitor = useMonitorStore({ backend, storage, refreshInterval: app.settings.refreshInterval });
  const projects = useProjectStore({
    backend, monitor, settings: app.settings, notify: app.notify, navigate: app.navigate, setQuery: app.setQuery,
  });
  const actions = useProcessActions({ app, backend, monitor, projects });
  const recovery = useRecoveryClient(backend);
  const autopilot = useAutopilotStore({ backend, storage, inWindow: app.inWindow, monitor });
  useShortcuts(app, monitor);
  useStartAtTop(app.page);
  const drawerEntry = useMemo(() => followedEntry(app.selectedEntry, monitor.ports), [app.selectedEntry, monitor.ports]);
  return html`<${AppContext.Provider} value=${app}>
    <div class="app-shell">
      <${Sidebar} monitor=${monitor} conflictCount=${autopilot.count} />
      <div class="main-shell">
        <${Header} />
        <main class="main-content">
          <${PageHeading} monitor=${monitor} />
          ${app.page === 'Conflict Autopilot'
            ? html`<${AutopilotScreen} autopilot=${autopilot} backend=${backend} projects=${projects} inspect=${actions.inspect} />`
            : html`<${ConflictBanner} autopilot=${autopilot} />`}
          <${ErrorBanner} monitor=${monitor} />
          <${Screen} page=${app.page} backend=${backend} monitor=${monitor} projects=${projects} actions=${actions} recovery=${recovery} app=${app} />
          <${Footnote} />
        </main>
        <${StatusBar} monitor=${monitor} />
      </div>
    </div>
    ${drawerEntry && !projects.selected ? html`<${ProcessDrawer} entry=${drawerEntry} actions=${actions} projects=${projects} recovery=${recovery} />` : null}
    ${app.palette ? html`<${CommandPalette} monitor=${monitor} projects=${projects} actions=${actions} recovery=${recovery} />` : null}
    ${app.confirmation ? html`<${ActionConfirmation} key=${`${app.confirmation.entry.id}:${app.confirmation.action}`} monitor=${monitor} actions=${actions} recovery=${recovery} />` : null}
    ${app.manualOpen ? html`<${OpenConfirmation} actions=${actions} />` : null}
    <${ProjectDrawer} store=${projects} inspect=${actions.inspect} />
    ${app.help ? html`<${HelpDialog} />` : null}
    ${app.commandConfirmation ? html`<${CommandConfirmation} />` : null}
    ${app.menu ? html`<${ContextMenu} key=${`${app.menu.entry.id}:${app.menu.x}:${app.menu.y}`} actions=${actions} projects=${projects} />` : null}
    <${Toast} />
  <//>`;
}
