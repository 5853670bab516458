// The open confirmation and the action confirmation.
import { html } from 'htm/preact';
import { useState } from 'preact/hooks';
import { Icon } from './icons.js';
import { Modal } from './modal.js';
import { useApp } from '../state/app-state.js';
import { RecoveryProgressPanel } from './recovery/progress-panel.js';
import { actionText, actionVerb, affectedPorts, confirmButtonText, isRecovery } from '../logic/actions.js';

export function OpenConfirmation({ actions }) {
  const app = useApp();
  const entry = app.manualOpen;
  const close = () => app.setManualOpen(null);
  return html`<${Modal} label="Open service in browser" onClose=${close} backdropClass="modal-backdrop confirm-backdrop">
    <span class="confirmation-icon neutral"><${Icon} name="external" size=${20} /></span>
    <h2>Open port ${entry.port}?</h2>
    <p class="confirm-note">This service isn’t recognized as an HTTP development server. It may not respond to browser requests.</p>
    <pre class="code-block">${app.settings.protocol}://localhost:${entry.port}</pre>
    <div class="modal-actions">
      <button type="button" class="button" onClick=${close}>Cancel</button>
      <button type="button" class="button primary" onClick=${() => { actions.doOpen(entry); close(); }}>
        <${Icon} name="external" size=${13} /> Open anyway
      </button>
    </div>
  <//>`;
}

export function ActionConfirmation({ monitor, actions, recovery: client }) {
  const app = useApp();
  const { entry, action } = app.confirmation;
  const recovery = isRecovery(action);
  // The ports as the dialog opened: a restart takes the old pid out of the list long before it answers.
  const [ports] = useState(() => affectedPorts(monitor.ports, entry));
  const close = () => {
    if (!app.acting) app.setConfirmation(null);
  };
  return html`<${Modal} label=${recovery ? 'Confirm command recovery' : 'Confirm process termination'} onClose=${close}
    backdropClass="modal-backdrop confirm-backdrop">
    <span class="confirmation-icon"><${Icon} name="square" size=${18} /></span>
    <h2>${actionVerb(action)} ${entry.process}?</h2>
    <p class="confirm-note">${actionText(action)}</p>
    <div class="confirm-process">
      <div class="confirm-process-line"><${Icon} name="terminal" size=${14} /><strong>${entry.process}</strong><span class="mono">PID ${entry.pid}</span></div>
      <div class="confirm-ports">Affected ports: <span class="mono">${ports}</span></div>
    </div>
    ${recovery && entry.launch ? html`<pre class="code-block">${`${entry.launch.command}\n${entry.launch.workingDirectory}`}</pre>
      <p class="confirm-note">Launch root: PID ${entry.launch.launchRoot?.pid ?? entry.pid}. All ports owned by this launch are affected.</p>
      <${RecoveryProgressPanel} recovery=${client} id=${entry.launch.id} />` : null}
    ${app.inWindow ? null : html`<p class="preview-warning"><${Icon} name="help" size=${13} /> Preview only. No real process will be affected.</p>`}
    <div class="modal-actions">
      <button type="button" class="button" disabled=${app.acting} onClick=${close}>Cancel</button>
      <button type="button" class="button danger-solid" disabled=${app.acting} onClick=${() => actions.perform(entry, action)}>
        <${Icon} name=${app.acting ? 'refresh' : 'square'} size=${12} class=${app.acting ? 'spin' : ''} /> ${confirmButtonText(action)}
      </button>
    </div>
  <//>`;
}
