// The approval dialog of a risky conflict action: what will be stopped or restarted, and, for a
// forced stop or a high-risk owner, a tick box the user must tick before confirming.
import { html } from 'htm/preact';
import { useState } from 'preact/hooks';
import { Icon } from '../icons.js';
import { Modal } from '../modal.js';
import { commandDisplay, needsAcknowledgement } from '../../logic/autopilot.js';

const HEADINGS = { force_retry: 'Force stop this owner?', restart_owner: 'Restart the owning project?' };
const CONFIRMS = { force_retry: 'Confirm Force Kill & Retry', restart_owner: 'Confirm Restart Owner' };

export function ApprovalDialog({ conflict, action, onCancel, onConfirm }) {
  const [ticked, setTicked] = useState(false);
  const { safety, owner } = conflict;
  const acknowledge = needsAcknowledgement(action, safety.risk);
  const text = action === 'restart_owner' ? conflict.restartOwnerReason : safety.reasons.join(' ');
  return html`<${Modal} label="Confirm conflict recovery" onClose=${onCancel} backdropClass="modal-backdrop confirm-backdrop">
    <span class="confirmation-icon"><${Icon} name="warning" size=${20} /></span>
    <h2>${HEADINGS[action] ?? 'Stop this project’s process?'}</h2>
    <p class="confirm-note">${text}</p>
    <div class="confirm-process">
      <div class="confirm-process-line"><${Icon} name="terminal" size=${14} /><strong>${owner?.process ?? ''}</strong><span class="mono">PID ${owner?.pid ?? ''}</span></div>
      <div class="confirm-ports">Owner: <span class="mono">${safety.projectPath ?? 'Project unavailable'}</span></div>
      <div class="confirm-ports">Failed command: <span class="mono">${commandDisplay(conflict.command)}</span></div>
      <div class="confirm-ports">Retry directory: <span class="mono">${conflict.cwd}</span></div>
    </div>
    <p class="confirm-note">${action === 'force_retry'
      ? 'A forced stop can discard unsaved work. The PID, start time, and port ownership will be checked again.'
      : 'Other ports and services owned by this process will also be interrupted.'}</p>
    ${acknowledge ? html`<label class="risk-acknowledgement">
      <input type="checkbox" checked=${ticked} onChange=${(event) => setTicked(event.currentTarget.checked)} />
      <span>I understand this may interrupt other applications or lose unsaved work.</span>
    </label>` : null}
    <div class="modal-actions">
      <button type="button" class="button" onClick=${onCancel}>Cancel</button>
      <button type="button" class=${`button ${action === 'force_retry' ? 'danger-solid' : 'primary'}`} disabled=${acknowledge && !ticked}
        onClick=${onConfirm}>${CONFIRMS[action] ?? 'Confirm Kill & Retry'}</button>
    </div>
  <//>`;
}
