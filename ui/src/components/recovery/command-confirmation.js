// The command confirmation: a recorded command outside the standard development adapters is
// shown with its exact command and directory before it runs again. Opened through the app
// state by whichever screen starts the command, so it outlives the palette that asked for it.
import { html } from 'htm/preact';
import { Icon } from '../icons.js';
import { Modal } from '../modal.js';
import { useApp } from '../../state/app-state.js';

export function CommandConfirmation() {
  const app = useApp();
  const { command, confirm } = app.commandConfirmation;
  const context = command.launchContext;
  const close = () => app.setCommandConfirmation(null);
  return html`<${Modal} label="Confirm historical command" onClose=${close} backdropClass="modal-backdrop confirm-backdrop">
    <span class="confirmation-icon warning"><${Icon} name="alert" size=${18} /></span>
    <h2>Run this recovered command?</h2>
    <p class="confirm-note">This command is outside Kelvane’s standard development-command adapters. Review the exact launch context before continuing.</p>
    <dl class="details confirm-details">
      <div class="detail-pair"><dt>Command</dt><dd class="mono">${context.command}</dd></div>
      <div class="detail-pair"><dt>Working directory</dt><dd class="mono">${context.workingDirectory}</dd></div>
    </dl>
    <div class="modal-actions">
      <button type="button" class="button" onClick=${close}>Cancel</button>
      <button type="button" class="button primary" onClick=${() => { close(); confirm(); }}><${Icon} name="play" size=${12} /> Run Command</button>
    </div>
  <//>`;
}
