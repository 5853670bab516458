// The ports table: sortable heads and one memoised row per entry, so that rows whose record is
// unchanged are not drawn again; only the rows in view are in the document, and a row newly in
// view (after a sort, a scroll, a change of view) takes over the elements of one that left.
import { html } from 'htm/preact';
import { memo } from 'preact/compat';
import { useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import { useRowSlots, useVirtualRows } from '../virtual-rows.js';
import { WaitingState } from './waiting-state.js';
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

export const PortRow = memo(function PortRow({ entry, watched, handlers, index = 0 }) {
  const stop = (event) => event.stopPropagation();
  const dev = isDevPort(entry);
  const canStop = !entry.protected && entry.pid != null;
  const canRestart = entry.restartable && !entry.protected && entry.pid != null;
  const udp = entry.protocol === 'UDP';
  return html`<tr
    tabindex="0"
    data-id=${entry.id}
    data-key=${entry.id}
    aria-rowindex=${index + 2}
    aria-label=${`Inspect ${entry.process} on port ${entry.port}`}
    onClick=${() => handlers.inspect(entry)}
    onKeyDown=${(event) => {
      if (event.key !== 'Enter' || event.target !== event.currentTarget) return;
      // The drawer takes focus as it opens: without this the same key press would go on to
      // press the drawer's focused close button.
      event.preventDefault();
      handlers.inspect(entry);
    }}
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
    <td class="process-cell"><div class="process-line">
      <${ServiceIcon} entry=${entry} />
      <${ProjectBadge} entry=${entry} onOpenProject=${handlers.openProject} />
      ${entry.system ? html`<span class="system-icon" role="img" aria-label="System process"><${Icon} name="shield" size=${12} /></span>` : null}
    </div></td>
    <td class="mono col-pid">${entry.pid ?? '—'}</td>
    <td class="address-cell mono" title=${entry.address}>${addressDisplay(entry.address)}</td>
    <td><span class=${`protocol ${entry.protocol.toLowerCase()}`}>${entry.protocol}</span></td>
    <td><span class=${`listening${udp ? ' bound' : ''}`}><span class="status-dot"></span>${udp ? 'Bound' : 'Listening'}</span></td>
    <td class="mono col-uptime"><span class="uptime-text"><${Uptime} startedAt=${entry.startedAt} /></span></td>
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

/**
 * Measures the first entry row and the first group header into `setMetrics`. Reading a height
 * makes the browser lay the page out, so with a ResizeObserver the two rows are only read when
 * one of them is new or has changed size; `watch` runs after every render and only looks the
 * two rows up. Without a ResizeObserver every render reads them.
 */
function useRowMeasure(listRef, setMetrics) {
  const state = useRef(null);
  if (state.current === null) {
    const current = { row: null, group: null, observer: null };
    const measure = () => {
      const row = current.row?.offsetHeight;
      const group = current.group?.offsetHeight;
      setMetrics((metrics) => {
        const next = { row: row || metrics.row, group: group || metrics.group };
        return next.row === metrics.row && next.group === metrics.group ? metrics : next;
      });
    };
    if (typeof ResizeObserver === 'function') current.observer = new ResizeObserver(measure);
    current.watch = () => {
      const body = listRef.current;
      const row = body ? body.querySelector('tr[data-id]') : null;
      const group = body ? body.querySelector('tr.group-header') : null;
      if (!current.observer) {
        current.row = row;
        current.group = group;
        measure();
        return;
      }
      for (const [name, element] of [['row', row], ['group', group]]) {
        if (current[name] === element) continue;
        if (current[name]) current.observer.unobserve(current[name]);
        current[name] = element;
        if (element) current.observer.observe(element);
      }
    };
    state.current = current;
  }
  useLayoutEffect(() => () => state.current.observer?.disconnect(), []);
  return state.current;
}

const ROW_HEIGHT = 49;
const GROUP_HEIGHT = 38;

function Gap({ height }) {
  if (height <= 0) return null;
  return html`<tr class="virtual-gap" aria-hidden="true"><td colspan="9" style=${{ height: `${height}px` }}></td></tr>`;
}

/** The rows of the table in order: entries, and with grouping a header before each group. */
function tableItems(rows, groupHeader) {
  if (!groupHeader) return rows.map((entry) => ({ key: entry.id, entry, group: null }));
  const ordered = groupHeader.order(rows);
  const sizes = new Map();
  for (const entry of ordered) {
    const group = groupHeader.key(entry);
    sizes.set(group, (sizes.get(group) ?? 0) + 1);
  }
  const items = [];
  let previous = null;
  for (const entry of ordered) {
    const group = groupHeader.key(entry);
    if (group !== previous) items.push({ key: `group:${group}`, entry, group, size: sizes.get(group) });
    previous = group;
    items.push({ key: entry.id, entry, group: null });
  }
  return items;
}

/**
 * The table draws only the rows in view plus a margin: the rest of the list stands as two empty
 * rows of the height it would take, so the scroll bar, the sticky head and the sort stay as they
 * are. The row holding keyboard focus is always drawn, wherever it has scrolled to.
 */
export const PortsTable = memo(function PortsTable({ rows, query, sort, ascending, onSort, favorites, handlers, groupHeader = null, waiting = null }) {
  const watched = useMemo(() => new Set(favorites), [favorites]);
  const scroller = useRef(null);
  const list = useRef(null);
  const [metrics, setMetrics] = useState({ row: ROW_HEIGHT, group: GROUP_HEIGHT });
  const [focusedKey, setFocusedKey] = useState(null);
  const items = useMemo(() => tableItems(rows, groupHeader), [rows, groupHeader]);
  const heights = useMemo(() => items.map((item) => (item.group === null ? metrics.row : metrics.group)), [items, metrics]);
  const focusedIndex = focusedKey === null ? -1 : items.findIndex((item) => item.key === focusedKey);
  // A new search, scope or order starts at the top of the list.
  const topKey = `${query}\n${sort}\n${ascending}\n${groupHeader ? 'grouped' : 'flat'}`;
  const plan = useVirtualRows({ heights, listRef: list, scrollerRef: scroller, keep: focusedIndex >= 0 ? [focusedIndex] : [], topKey, bandKey: 'ports-table' });
  const slotOf = useRowSlots(plan, items, (item) => (item.group === null ? 'row' : 'group'));

  // Row heights follow the style sheet (taller rows on wide windows): measured, never assumed.
  const measured = useRowMeasure(list, setMetrics);
  useLayoutEffect(() => measured.watch());

  useLayoutEffect(() => {
    const body = list.current;
    if (!body) return undefined;
    const keyOf = (target) => target?.closest?.('tr[data-key]')?.getAttribute('data-key') ?? null;
    const onIn = (event) => setFocusedKey(keyOf(event.target));
    const onOut = (event) => {
      if (!body.contains(event.relatedTarget)) setFocusedKey(null);
    };
    body.addEventListener('focusin', onIn);
    body.addEventListener('focusout', onOut);
    return () => {
      body.removeEventListener('focusin', onIn);
      body.removeEventListener('focusout', onOut);
    };
  }, []);

  let body;
  if (rows.length === 0) {
    body = html`<tr class="empty-row"><td colspan="9">${waiting
      ? html`<${WaitingState} waiting=${waiting} />`
      : query.trim()
        ? html`<div class="empty-state"><${Icon} name="searchX" size=${22} /><h3>No matching ports</h3><p>Nothing in this view matches “${query}”. Try a different search or filter.</p></div>`
        : html`<div class="empty-state"><${Icon} name="network" size=${22} /><h3>Quiet seas.</h3><p>No listening ports were found in this view.</p></div>`}</td></tr>`;
  } else {
    body = [];
    plan.runs.forEach((run, ordinal) => {
      body.push(html`<${Gap} key=${`gap:${ordinal}`} height=${run.gap} />`);
      for (let index = run.start; index < run.end; index += 1) {
        const item = items[index];
        const key = slotOf(item.key);
        body.push(item.group === null
          ? html`<${PortRow} key=${key} entry=${item.entry} watched=${watched.has(item.entry.port)} handlers=${handlers} index=${index} />`
          : html`<${GroupRow} key=${key} header=${groupHeader} entry=${item.entry} group=${item.group} size=${item.size} index=${index} />`);
      }
    });
    body.push(html`<${Gap} key="gap:end" height=${plan.after} />`);
  }
  return html`<div class="table-scroll" ref=${scroller}>
    <table class="port-table" aria-rowcount=${items.length + 1}>
      <colgroup><col class="col-star" />${COLUMNS.map(([className]) => html`<col class=${className} />`)}</colgroup>
      <thead><tr aria-rowindex="1">
        <th class="col-star" scope="col"><span class="visually-hidden">Watch</span></th>
        ${COLUMNS.map(([className, label, key]) => html`<${SortHead} className=${className} label=${label} sortKey=${key} sort=${sort} ascending=${ascending} onSort=${onSort} />`)}
      </tr></thead>
      <tbody ref=${list}>${body}</tbody>
    </table>
  </div>`;
});

const GroupRow = memo(function GroupRow({ header, entry, group, size, index }) {
  return html`<tr class="group-header" data-key=${`group:${group}`} aria-rowindex=${index + 2}><td colspan="9">${header.render(entry, group, size)}</td></tr>`;
});
