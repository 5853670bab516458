// The frame: sidebar, header, the page with its heading and banners, the status bar and overlays.
import { html } from 'htm/preact';
import { Icon } from './components/icons.js';
import { Sidebar } from './components/frame/sidebar.js';
import { Header } from './components/frame/header.js';
import { PageHeading } from './components/frame/page-heading.js';
import { ErrorBanner, Footnote, StatusBar, Toast } from './components/frame/status.js';
import { HelpDialog } from './components/help-dialog.js';
import { AppContext, useAppState } from './state/app-state.js';
import { useShortcuts } from './state/shortcuts.js';
import { PortsScreen } from './screens/ports.js';
import { SettingsScreen } from './screens/settings.js';
import { PendingScreen } from './screens/placeholder.js';
import { ProcessesScreen } from './screens/processes.js';
import { OverviewScreen } from './screens/overview.js';
import { CheckPortScreen } from './screens/check-port.js';
import { ProcessDrawer } from './components/process-drawer.js';
import { CommandPalette } from './components/palette.js';
import { ActionConfirmation, OpenConfirmation } from './components/confirmations.js';
import { ContextMenu } from './components/context-menu.js';
import { useProcessActions } from './state/port-actions.js';
import { ProjectsScreen } from './screens/projects.js';
import { ProjectDrawer } from './components/projects/project-drawer.js';

function WaitingPanel() {
  return html`<section class="panel check-panel waiting-panel">
    <div class="empty-state roomy"><${Icon} name="alert" size=${22} /><h3>Waiting for a successful scan</h3>
    <p>Port availability will appear when the local socket scan completes.</p></div>
  </section>`;
}

function Screen({ app }) {
  switch (app.page) {
    case 'Ports':
      return html`<${PortsScreen} />`;
    case 'Processes':
      return html`<${ProcessesScreen} />`;
    case 'Overview':
      return html`<${OverviewScreen} />`;
    case 'Settings':
      return html`<${SettingsScreen} />`;
    case 'Projects':
      return html`<${ProjectsScreen} />`;
    case 'Check Port':
      if (app.monitor.error !== null || app.monitor.lastScan === null) return html`<${WaitingPanel} />`;
      return html`<${CheckPortScreen} />`;
    default:
      return html`<${PendingScreen} />`;
  }
}

export function App({ backend, storage }) {
  const app = useAppState({ backend, storage });
  app.actions = useProcessActions(app);
  useShortcuts(app);
  return html`<${AppContext.Provider} value=${app}>
    <div class="app-shell">
      <${Sidebar} />
      <div class="main-shell">
        <${Header} />
        <main class="main-content">
          <${PageHeading} />
          <${ErrorBanner} />
          <${Screen} app=${app} />
          <${Footnote} />
        </main>
        <${StatusBar} />
      </div>
    </div>
    ${app.selectedEntry && !app.projects.selected ? html`<${ProcessDrawer} />` : null}
    ${app.palette ? html`<${CommandPalette} />` : null}
    ${app.confirmation ? html`<${ActionConfirmation} />` : null}
    ${app.manualOpen ? html`<${OpenConfirmation} />` : null}
    <${ProjectDrawer} store=${app.projects} inspect=${(entry) => app.setSelectedEntry(entry)} />
    ${app.help ? html`<${HelpDialog} />` : null}
    ${app.menu ? html`<${ContextMenu} key=${`${app.menu.entry.id}:${app.menu.x}:${app.menu.y}`} />` : null}
    <${Toast} />
  <//>`;
}
