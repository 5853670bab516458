// The command palette: a search over recorded commands, projects, ports and quick actions, run
// by Enter or a click. The run history is polled only while the palette is open.
import { html } from 'htm/preact';
import { useMemo, useState } from 'preact/hooks';
import { Icon } from './icons.js';
import { KeyCap } from './controls.js';
import { Modal } from './modal.js';
import { useApp } from '../state/app-state.js';
import { modifierKey } from '../logic/format.js';
import { moveSelection, paletteResults } from '../logic/palette.js';
import { paletteProjectItems } from '../logic/projects.js';
import { paletteCommands } from '../logic/recovery.js';
import { useRunHistory } from '../state/run-history.js';
import { useCommandRuns } from '../state/command-runs.js';
import { useProjectList } from '../state/project-store.js';

const PALETTE_QUERY = { limit: 100 };

export function CommandPalette({ monitor, projects, actions, recovery }) {
  const recent = useProjectList(projects).projects;
  const app = useApp();
  const [query, setQuery] = useState('');
  const [selected, setSelected] = useState(0);
  const history = useRunHistory(recovery, PALETTE_QUERY);
  // The palette closes as a command starts; the toast and the port list carry on without it.
  const runs = useCommandRuns({ recovery, app, after: () => monitor.refresh() });
  const results = useMemo(
    () => [
      ...paletteCommands(query, history.commands, app.favorites, monitor.ports),
      ...paletteProjectItems(recent, query, projects.editorName).map((item) => ({ ...item, kind: 'project', name: item.label })),
      ...paletteResults(query, monitor.ports, modifierKey(app.platform)),
    ],
    [query, history.commands, app.favorites, monitor.ports, app.platform, recent, projects.editorName],
  );
  const close = () => app.setPalette(false);

  function runResult(result) {
    if (!result) return;
    close();
    if (result.kind === 'command') {
      if (result.entry) actions.inspect(result.entry);
      else runs.start(result.command);
    } else if (result.kind === 'project') {
      if (result.id === 'ports') projects.showPorts(result.identity);
      else projects.action(result.identity, result.id);
    } else if (result.kind === 'port') actions.inspect(result.entry);
    else if (result.kind === 'search') {
      app.navigate('Ports');
      app.setQuery(result.search);
    } else if (result.action.refresh) monitor.refresh();
    else app.navigate(result.action.page);
  }

  function onKeyDown(event) {
    if (event.key === 'ArrowDown' || event.key === 'ArrowUp') {
      event.preventDefault();
      setSelected((index) => moveSelection(index, results.length, event.key === 'ArrowDown' ? 1 : -1));
    } else if (event.key === 'Enter') {
      event.preventDefault();
      runResult(results[selected]);
    }
  }

  return html`<${Modal} label="Command palette" onClose=${close} backdropClass="palette-backdrop" class="modal palette">
    <div class="palette-input">
      <${Icon} name="search" size=${16} />
      <input type="text" aria-label="Search commands and ports" placeholder="Find a project, port, or command…" value=${query}
        spellcheck=${false} onInput=${(event) => { setQuery(event.currentTarget.value); setSelected(0); }} onKeyDown=${onKeyDown} />
      <button type="button" class="icon-button" aria-label="Close command palette" onClick=${close}><${Icon} name="x" size=${14} /></button>
    </div>
    <div class="palette-results" role="listbox" aria-label=${query ? 'Results' : 'Quick actions'}>
      <div class="section-label">${query ? 'RESULTS' : 'QUICK ACTIONS'}</div>
      ${results.map((result, index) => html`<div role="option" aria-selected=${index === selected ? 'true' : 'false'}
        class=${`palette-option${index === selected ? ' selected' : ''}`}
        onMouseMove=${() => index !== selected && setSelected(index)} onClick=${() => runResult(result)}>
        <${Icon} name=${result.icon} size=${15} /><span class="palette-name">${result.name}</span>
        ${result.shortcut ? html`<${KeyCap}>${result.shortcut}<//>` : null}
      </div>`)}
    </div>
    <div class="palette-footer">
      <span><${KeyCap}>↑<//><${KeyCap}>↓<//> to navigate</span>
      <span><${Icon} name="enter" size=${12} /> to select</span>
      <span><${KeyCap}>esc<//> to close</span>
    </div>
  <//>`;
}
