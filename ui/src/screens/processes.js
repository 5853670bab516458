import { html } from 'htm/preact';
import { useMemo } from 'preact/hooks';
import { StatsGrid } from '../components/ports/stats-grid.js';
import { InsightBanner, PortsPanel } from '../components/ports/ports-panel.js';
import { ProjectBadge } from '../components/ports/service.js';
import { groupByProcess, processGroupKey } from '../logic/screens.js';

export function ProcessesScreen({ monitor, actions }) {
  // The table orders the shown list by group, counts each group and draws a header before it.
  const groupHeader = useMemo(() => ({
    order: groupByProcess,
    key: processGroupKey,
    render: (entry, key, size) => html`<div class="group-header-line">
      <${ProjectBadge} entry=${entry} compact=${true} onOpenProject=${actions.openProject} />
      <span class="mono">PID ${entry.pid ?? 'unavailable'}</span>
      <span class="group-count">${size} ${size === 1 ? 'port' : 'ports'}</span>
    </div>`,
  }), [actions]);
  return html`<${StatsGrid} entries=${monitor.ports} ready=${monitor.scanned} />
    <${PortsPanel} monitor=${monitor} grouped=${true} groupHeader=${groupHeader} handlers=${actions} />
    <${InsightBanner} />`;
}
