// The port-history settings block: in full as a panel of the Settings screen, and as the storage
// footer under the Port Timeline. Each change sends the whole configuration with one field
// changed, then reloads the page from scratch; Clear History asks first, in one dialog for both
// places.
import { html } from 'htm/preact';
import { useState } from 'preact/hooks';
import { Icon } from '../icons.js';
import { Modal } from '../modal.js';
import { SettingRow, ToggleSwitch } from '../controls.js';
import { errorText } from '../../logic/errors.js';
import { CLEAR_HISTORY_TEXT, RECLAIM_WINDOWS, RETENTION_CHOICES, changedConfig, storageText } from '../../logic/timeline.js';

function ClearDialog({ busy, onCancel, onConfirm }) {
  return html`<${Modal} label="Clear port history" onClose=${onCancel} class="modal clear-history-dialog">
    <h2>Clear port history?</h2>
    <p>${CLEAR_HISTORY_TEXT}</p>
    <div class="modal-actions">
      <button type="button" class="button" onClick=${onCancel}>Cancel</button>
      <button type="button" class="button danger-solid" disabled=${busy} onClick=${onConfirm}>Delete all history</button>
    </div>
  <//>`;
}

function Choice({ label, value, options, disabled, onChange }) {
  return html`<select class="select" aria-label=${label} value=${String(value)} disabled=${disabled}
    onChange=${(event) => onChange(Number(event.currentTarget.value))}>
    ${options.map(([v, text]) => html`<option value=${String(v)} selected=${v === value}>${text}</option>`)}
  </select>`;
}

/** `page`: the hook's page (or null); `reset`: the hook's reset; `full`: with the setting rows. */
export function HistorySettingsBlock({ backend, page, reset, full }) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState(null);
  const [confirming, setConfirming] = useState(false);

  async function change(field, value) {
    setBusy(true);
    setError(null);
    try {
      await backend.timelineConfigure(changedConfig(page.config, field, value));
      reset();
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      setBusy(false);
    }
  }

  async function clear() {
    setBusy(true);
    setError(null);
    try {
      await backend.timelineClear();
      setConfirming(false);
      reset();
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      setBusy(false);
    }
  }

  const config = page?.config;
  return html`<div class="history-settings">
    ${full && config ? html`
      <${SettingRow} title="Record port history" description="Keep existing records when recording is disabled.">
        <${ToggleSwitch} on=${config.enabled} label="Record port history" disabled=${busy} onChange=${() => change('enabled', !config.enabled)} />
      <//>
      <${SettingRow} title="Keep history" description="Expired events are removed automatically.">
        <${Choice} label="History retention" value=${config.retentionDays} options=${RETENTION_CHOICES} disabled=${busy}
          onChange=${(v) => change('retentionDays', v)} />
      <//>
      <${SettingRow} title="Recurring activity window" description=${`Flag at least ${config.reclaimThreshold} restarts or reclaims in this interval.`}>
        <${Choice} label="Reclaim detection window" value=${config.reclaimWindowSeconds} options=${RECLAIM_WINDOWS} disabled=${busy}
          onChange=${(v) => change('reclaimWindowSeconds', v)} />
      <//>` : null}
    ${page ? html`<div class="storage-footer">
      <span class="muted">${storageText(page)}</span>
      <button type="button" class="button" disabled=${busy} onClick=${() => setConfirming(true)}><${Icon} name="trash" size=${13} /> Clear History</button>
    </div>` : null}
    ${error ? html`<p class="danger-text" role="alert">${error}</p>` : null}
    ${confirming ? html`<${ClearDialog} busy=${busy} onCancel=${() => setConfirming(false)} onConfirm=${clear} />` : null}
  </div>`;
}
