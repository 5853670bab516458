import { html } from 'htm/preact';
import { useMemo } from 'preact/hooks';
import { memo } from 'preact/compat';
import { Icon } from '../icons.js';
import { padCount, portStats } from '../../logic/ports.js';

// Before the first scan has answered the counters are blank: 00 would be a finding.
export const StatsGrid = memo(function StatsGrid({ entries, ready = true }) {
  const stats = useMemo(() => portStats(entries), [entries]);
  const items = [
    ['Active ports', stats.active, 'Across all interfaces', 'ports', true],
    ['User processes', stats.userProcesses, 'Running on your machine', 'terminal', false],
    ['TCP listeners', stats.tcp, 'Connection-oriented', 'network', false],
    ['UDP sockets', stats.udp, 'Connectionless', 'layers', false],
  ];
  return html`<section class="stats-grid panel" aria-label="Port statistics">
    ${items.map(([label, value, note, icon, mint]) => html`<div class=${`stat${mint ? ' mint' : ''}`}>
      <div class="stat-label"><${Icon} name=${icon} size=${13} /><span>${label}</span></div>
      <div class="stat-value mono">${ready ? padCount(value) : '—'}</div>
      <div class="stat-unit">${note}</div>
    </div>`)}
  </section>`;
});
