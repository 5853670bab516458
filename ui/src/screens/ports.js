import { html } from 'htm/preact';
import { StatsGrid } from '../components/ports/stats-grid.js';
import { InsightBanner, PortsPanel } from '../components/ports/ports-panel.js';

export function PortsScreen({ monitor, actions }) {
  return html`<${StatsGrid} entries=${monitor.ports} ready=${monitor.scanned} />
    <${PortsPanel} monitor=${monitor} handlers=${actions} />
    <${InsightBanner} />`;
}
