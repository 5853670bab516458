// The context menu of one port entry: placed inside the window, arrow keys move between enabled
// items, Tab or Esc close it, and so does any click elsewhere or a resize.
import { html } from 'htm/preact';
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { Icon } from './icons.js';
import { useApp } from '../state/app-state.js';
import { addressWithPort } from '../logic/ports.js';
import { entryCommandText, entryDirectory, isControllable, menuPlacement } from '../logic/actions.js';
import { errorText } from '../logic/errors.js';
import { ProjectActions } from './projects/project-actions.js';

function enabledItems(menu) {
  return [...menu.querySelectorAll('[role="menuitem"]:not([disabled])')];
}

export function ContextMenu({ actions, projects }) {
  const app = useApp();
  const { entry, x, y } = app.menu;
  const menuRef = useRef(null);
  const [position, setPosition] = useState({ left: x, top: y });
  const [terminalError, setTerminalError] = useState(null);
  const close = () => app.setMenu(null);

  useLayoutEffect(() => {
    const menu = menuRef.current;
    const rect = menu.getBoundingClientRect();
    setPosition(menuPlacement({ x, y }, rect.width, rect.height, window.innerWidth, window.innerHeight));
    enabledItems(menu)[0]?.focus();
  }, [x, y, entry]);

  useEffect(() => {
    const onDown = (event) => {
      if (menuRef.current && !menuRef.current.contains(event.target)) close();
    };
    document.addEventListener('click', onDown);
    document.addEventListener('contextmenu', onDown, true);
    window.addEventListener('resize', close);
    return () => {
      document.removeEventListener('click', onDown);
      document.removeEventListener('contextmenu', onDown, true);
      window.removeEventListener('resize', close);
    };
  }, []);

  function onKeyDown(event) {
    const items = enabledItems(menuRef.current);
    const index = items.indexOf(document.activeElement);
    if (event.key === 'ArrowDown' || event.key === 'ArrowUp') {
      event.preventDefault();
      const step = event.key === 'ArrowDown' ? 1 : -1;
      items[(index + step + items.length) % items.length]?.focus();
    } else if (event.key === 'Tab' || event.key === 'Escape') {
      event.preventDefault();
      event.stopPropagation();
      close();
    }
  }

  const item = (label, icon, onRun, { disabled = false, danger = false, title, keepOpen = false } = {}) => html`<button type="button"
    role="menuitem" class=${`menu-item${danger ? ' danger-text' : ''}`} disabled=${disabled} title=${title}
    onClick=${() => { onRun(); if (!keepOpen) close(); }}><${Icon} name=${icon} size=${14} /><span>${label}</span></button>`;

  const directory = entryDirectory(entry);
  const command = entryCommandText(entry);
  const copyItems = [
    ['Copy address', 'address', addressWithPort(entry)],
    ['Copy port', 'port', String(entry.port)],
    ['Copy PID', 'PID', entry.pid == null ? '' : String(entry.pid)],
    ['Copy command', 'command', command],
    ['Copy process path', 'process path', entry.executable ?? ''],
    ['Copy Working Directory', 'Working Directory', directory],
  ];

  async function openTerminal() {
    try {
      await actions.openTerminal(directory);
      close();
    } catch (error) {
      setTerminalError(errorText(error));
    }
  }

  return html`<div class="context-menu" role="menu" aria-label=${`Actions for port ${entry.port}`} ref=${menuRef}
    style=${{ left: `${position.left}px`, top: `${position.top}px` }}
    onClick=${(event) => event.stopPropagation()} onKeyDown=${onKeyDown}>
    <div class="context-heading"><span class="mono">:${entry.port}</span> ${entry.project?.name ?? entry.process}</div>
    ${entry.project ? html`<${ProjectActions} store=${projects} project=${entry.project} menu=${true} omitTerminal=${true} done=${close} />
      <div class="menu-separator" role="separator"></div>` : null}
    ${directory ? html`${item('Open Terminal Here', 'terminal', openTerminal, { disabled: !app.inWindow, keepOpen: true })}
      ${terminalError ? html`<p class="menu-error" role="alert">${terminalError}</p>` : null}` : null}
    ${item('View Timeline', 'history', () => app.openTimelineForPort(entry.port))}
    ${item('Inspect Process', 'alert', () => actions.inspect(entry))}
    ${item('Open in browser', 'external', () => actions.open(entry))}
    ${copyItems.map(([label, name, text]) => item(label, 'copy', () => app.copy(text, name), { disabled: text === '' }))}
    <div class="menu-separator" role="separator"></div>
    ${item('Reveal executable', 'folder', () => actions.reveal(entry), { disabled: !entry.executable || !app.inWindow })}
    ${entry.restartable ? item('Restart', 'restart', () => actions.requestAction(entry, 'restart'), { title: entry.restartReason }) : null}
    <div class="menu-separator" role="separator"></div>
    ${item('Kill process', 'square', () => actions.requestAction(entry, 'kill'), { danger: true, disabled: !isControllable(entry) })}
    ${item('Force kill…', 'alert', () => actions.requestAction(entry, 'force'), { danger: true, disabled: !isControllable(entry) })}
  </div>`;
}
