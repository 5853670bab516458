import { html } from 'htm/preact';
import { StatsGrid } from '../components/ports/stats-grid.js';
import { InsightBanner, PortsPanel } from '../components/ports/ports-panel.js';
import { useApp } from '../state/app-state.js';

export function PortsScreen() {
  const app = useApp();
  return html`<${StatsGrid} entries=${app.monitor.ports} />
    <${PortsPanel} handlers=${app.actions} />
    <${InsightBanner} />`;
}
