import { html } from 'htm/preact';
import { StatsGrid } from '../components/ports/stats-grid.js';
import { InsightBanner, PortsPanel } from '../components/ports/ports-panel.js';
import { useProcessGroups } from './processes.js';

// The Ports and Processes pages are one screen, grouped or not: a change between them keeps the
// statistics, the controls and the table in the document and only redraws the rows.
export function PortsScreen({ monitor, actions, grouped = false }) {
  const groups = useProcessGroups(actions);
  return html`<${StatsGrid} entries=${monitor.ports} ready=${monitor.scanned} />
    <${PortsPanel} monitor=${monitor} grouped=${grouped} groupHeader=${grouped ? groups : null} handlers=${actions} />
    <${InsightBanner} />`;
}
