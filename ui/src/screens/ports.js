import { html } from 'htm/preact';
import { StatsGrid } from '../components/ports/stats-grid.js';
import { InsightBanner, PortsPanel } from '../components/ports/ports-panel.js';
import { useApp } from '../state/app-state.js';
import { useRowHandlers } from '../state/port-actions.js';

export function PortsScreen() {
  const app = useApp();
  const handlers = useRowHandlers(app);
  return html`<${StatsGrid} entries=${app.monitor.ports} />
    <${PortsPanel} handlers=${handlers} />
    <${InsightBanner} />`;
}
