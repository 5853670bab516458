import { html } from 'htm/preact';
import { useMemo } from 'preact/hooks';
import { StatsGrid } from '../components/ports/stats-grid.js';
import { InsightBanner, PortsPanel, useShownList } from '../components/ports/ports-panel.js';
import { ProjectBadge } from '../components/ports/service.js';
import { useApp } from '../state/app-state.js';
import { groupByProcess, groupSizes, processGroupKey } from '../logic/screens.js';

export function ProcessesScreen({ monitor, actions }) {
  const app = useApp();
  const shown = useShownList(app, monitor);
  const groupHeader = useMemo(() => {
    const sizes = groupSizes(shown);
    return {
      order: groupByProcess,
      key: processGroupKey,
      render: (entry, key) => html`<tr class="group-header" key=${`group:${key}`}><td colspan="9">
        <div class="group-header-line">
          <${ProjectBadge} entry=${entry} compact=${true} onOpenProject=${actions.openProject} />
          <span class="mono">PID ${entry.pid ?? 'unavailable'}</span>
          <span class="group-count">${sizes.get(key)} ${sizes.get(key) === 1 ? 'port' : 'ports'}</span>
        </div></td></tr>`,
    };
  }, [shown]);
  return html`<${StatsGrid} entries=${monitor.ports} />
    <${PortsPanel} monitor=${monitor} grouped=${true} groupHeader=${groupHeader} handlers=${actions} />
    <${InsightBanner} />`;
}
