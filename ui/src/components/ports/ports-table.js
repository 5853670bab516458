// The ports table: sortable heads and one memoised row per entry, keyed by id, so that rows whose
// record is unchanged are not drawn again.
import { html } from 'htm/preact';
import { memo } from 'preact/compat';
import { Icon } from '../icons.js';
import { ProjectBadge, ServiceIcon } from './service.js';
import { Uptime } from './uptime.js';
import { addressDisplay, isDevPort, nextSort } from '../../logic/ports.js';

const COLUMNS = [
  ['col-port', 'PORT', 'port'],
  ['col-process', 'PROJECT / SERVICE', 'process'],
  ['col-pid', 'PID', 'pid'],
  ['col-address', 'ADDRESS', null],
  ['col-protocol', 'PROTOCOL', 'protocol'],
  ['col-status', 'STATUS', null],
  ['col-uptime', 'UPTIME', 'startedAt'],
  ['col-actions', 'ACTIONS', null],
];

function SortHead({ label, sortKey, className, sort, ascending, onSort }) {
  if (!sortKey) return html`<th class=${className} scope="col">${label}</th>`;
  const current = sort === sortKey;
  return html`<th class=${className} scope="col" aria-sort=${current ? (ascending ? 'ascending' : 'descending') : undefined}>
    <button type="button" class="sort-button" onClick=${() => onSort(nextSort(sort, ascending, sortKey))}>
      ${label}
      ${current
        ? html`<${Icon} name=${ascending ? 'arrowUp' : 'arrowDown'} size=${10} />`
        : html`<${Icon} name="arrowUpDown" size=${10} class="sort-inactive" />`}
    </button>
  </th>`;
}

export const PortRow = memo(function PortRow({ entry, watched, handlers }) {
  const stop = (event) => event.stopPropagation();
  const dev = isDevPort(entry);
  const canStop = !entry.protected && entry.pid != null;
  const canRestart = entry.restartable && !entry.protected && entry.pid != null;
  const udp = entry.protocol === 'UDP';
  return html`<tr
    tabindex="0"
    data-id=${entry.id}
    aria-label=${`Inspect ${entry.process} on port ${entry.port}`}
    onClick=${() => handlers.inspect(entry)}
    onKeyDown=${(event) => { if (event.key === 'Enter' && event.target === event.currentTarget) handlers.inspect(entry); }}
    onContextMenu=${(event) => { event.preventDefault(); handlers.menu(entry, event.clientX, event.clientY); }}
  >
    <td class="star-cell" onClick=${stop}>
      <button type="button" class=${`star-button icon-button${watched ? ' is-favorite' : ''}`}
        title=${`${watched ? 'Unwatch' : 'Watch'} port ${entry.port}`} aria-label=${`${watched ? 'Unwatch' : 'Watch'} port ${entry.port}`}
        aria-pressed=${watched ? 'true' : 'false'} onClick=${() => handlers.toggleFavorite(entry.port)}>
        <${Icon} name="star" size=${14} />
      </button>
    </td>
    <td class="port-number mono">${entry.port}</td>
    <td class="process-cell">
      <${ServiceIcon} entry=${entry} />
      <${ProjectBadge} entry=${entry} onOpenProject=${handlers.openProject} />
      ${entry.system ? html`<span class="system-icon" role="img" aria-label="System process"><${Icon} name="shield" size=${12} /></span>` : null}
    </td>
    <td class="mono col-pid">${entry.pid ?? '—'}</td>
    <td class="address-cell mono" title=${entry.address}>${addressDisplay(entry.address)}</td>
    <td><span class=${`protocol ${entry.protocol.toLowerCase()}`}>${entry.protocol}</span></td>
    <td><span class=${`listening${udp ? ' bound' : ''}`}><span class="status-dot"></span>${udp ? 'Bound' : 'Listening'}</span></td>
    <td class="mono col-uptime"><${Uptime} startedAt=${entry.startedAt} /></td>
    <td class="col-actions" onClick=${stop}>
      <div class="row-actions">
        <button type="button" class=${`icon-button${dev ? '' : ' subdued'}`}
          title=${dev ? `Open localhost:${entry.port}` : 'Open as HTTP (service may not support HTTP)'}
          aria-label=${dev ? `Open localhost:${entry.port}` : 'Open as HTTP (service may not support HTTP)'}
          onClick=${() => handlers.open(entry)}><${Icon} name="external" size=${14} /></button>
        <button type="button" class="icon-button kill-icon" disabled=${!canStop}
          title=${entry.protected ? 'Protected system process' : `Terminate ${entry.process}`}
          aria-label=${entry.protected ? 'Protected system process' : `Terminate ${entry.process}`}
          onClick=${() => handlers.requestAction(entry, 'kill')}><${Icon} name="square" size=${13} /></button>
        <button type="button" class="icon-button" disabled=${!canRestart}
          title=${entry.restartable ? `Restart on :${entry.port}` : entry.restartReason}
          aria-label=${`Restart service on port ${entry.port}`}
          onClick=${() => handlers.requestAction(entry, 'restart')}><${Icon} name="restart" size=${14} /></button>
        <button type="button" class="icon-button" title=${`More actions for port ${entry.port}`}
          aria-label=${`More actions for port ${entry.port}`}
          onClick=${(event) => { event.stopPropagation(); handlers.menu(entry, event.clientX, event.clientY); }}><${Icon} name="more" size=${14} /></button>
      </div>
    </td>
  </tr>`;
});

export function PortsTable({ rows, query, sort, ascending, onSort, favorites, handlers, groupHeader = null }) {
  const watched = new Set(favorites);
  let body;
  if (rows.length === 0) {
    body = html`<tr class="empty-row"><td colspan="9">${query.trim()
      ? html`<div class="empty-state"><${Icon} name="searchX" size=${22} /><h3>No matching ports</h3><p>Nothing in this view matches “${query}”. Try a different search or filter.</p></div>`
      : html`<div class="empty-state"><${Icon} name="network" size=${22} /><h3>Quiet seas.</h3><p>No listening ports were found in this view.</p></div>`}</td></tr>`;
  } else {
    body = [];
    let previousGroup = null;
    for (const entry of groupHeader ? groupHeader.order(rows) : rows) {
      if (groupHeader) {
        const group = groupHeader.key(entry);
        if (group !== previousGroup) body.push(groupHeader.render(entry, group));
        previousGroup = group;
      }
      body.push(html`<${PortRow} key=${entry.id} entry=${entry} watched=${watched.has(entry.port)} handlers=${handlers} />`);
    }
  }
  return html`<div class="table-scroll">
    <table class="port-table">
      <colgroup><col class="col-star" />${COLUMNS.map(([className]) => html`<col class=${className} />`)}</colgroup>
      <thead><tr>
        <th class="col-star" scope="col"><span class="visually-hidden">Watch</span></th>
        ${COLUMNS.map(([className, label, key]) => html`<${SortHead} className=${className} label=${label} sortKey=${key} sort=${sort} ascending=${ascending} onSort=${onSort} />`)}
      </tr></thead>
      <tbody>${body}</tbody>
    </table>
  </div>`;
}
