import { html } from 'htm/preact';
import { Icon } from './icons.js';
import { KeyCap } from './controls.js';
import { Modal } from './modal.js';
import { useApp } from '../state/app-state.js';
import { HELP_CLAIM, privacyText } from '../logic/privacy.js';

const SHORTCUTS = [
  ['Command palette', '⌘ / Ctrl K'],
  ['Search and filter', '⌘ / Ctrl F'],
  ['Refresh ports', '⌘ / Ctrl R'],
  ['Open settings', '⌘ / Ctrl ,'],
  ['Close dialog or drawer', 'Esc'],
];

export function HelpDialog() {
  const app = useApp();
  const close = () => app.setHelp(false);
  return html`<${Modal} label="Help and keyboard shortcuts" onClose=${close} backdropClass="modal-backdrop help-backdrop">
    <div class="help-modal-title">
      <${Icon} name="help" size=${19} /><h2>A few useful shortcuts.</h2>
      <button type="button" class="icon-button" aria-label="Close help" onClick=${close}><${Icon} name="x" size=${14} /></button>
    </div>
    <ul class="shortcuts">
      ${SHORTCUTS.map(([label, hint]) => html`<li><span>${label}</span><${KeyCap}>${hint}<//></li>`)}
    </ul>
    <p class="help-tip"><${Icon} name="search" size=${13} /><span>Search <code class="mono">:5173</code> for an exact port match. Search for a free port to add it to your watchlist.</span></p>
    <p class="help-description">${app.inWindow
      ? 'Kelvane inspects local sockets using native OS APIs. Processes belonging to other users and critical system services are protected.'
      : 'You’re exploring the browser preview with sample services. The desktop app inspects the real ports of your machine.'}</p>
    <p class="help-tip"><${Icon} name="shield" size=${13} /><span>${privacyText(HELP_CLAIM, app.reportsUsage)}</span></p>
  <//>`;
}
