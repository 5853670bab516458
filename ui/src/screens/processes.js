import { html } from 'htm/preact';
import { useMemo } from 'preact/hooks';
import { ProjectBadge } from '../components/ports/service.js';
import { groupByProcess, processGroupKey } from '../logic/screens.js';

/**
 * The Processes view is the Ports page's table grouped by process: the table orders the shown
 * list by group, counts each group and draws this header before it.
 */
export function useProcessGroups(actions) {
  return useMemo(() => ({
    order: groupByProcess,
    key: processGroupKey,
    render: (entry, key, size) => html`<div class="group-header-line">
      <${ProjectBadge} entry=${entry} compact=${true} onOpenProject=${actions.openProject} />
      <span class="mono">PID ${entry.pid ?? 'unavailable'}</span>
      <span class="group-count">${size} ${size === 1 ? 'port' : 'ports'}</span>
    </div>`,
  }), [actions]);
}
