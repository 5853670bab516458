// Small shared controls: the toggle switch, the setting row and key caps.
import { html } from 'htm/preact';

export function ToggleSwitch({ on, onChange, label, disabled = false }) {
  return html`<button
    type="button"
    role="switch"
    class=${`toggle${on ? ' checked' : ''}`}
    aria-checked=${on ? 'true' : 'false'}
    aria-label=${label}
    disabled=${disabled}
    onClick=${() => !disabled && onChange(!on)}
  ><span class="toggle-knob"></span></button>`;
}

export function SettingRow({ title, description, children }) {
  return html`<div class="setting-row">
    <div class="setting-text"><strong>${title}</strong><p>${description}</p></div>
    <div class="setting-control">${children}</div>
  </div>`;
}

export function KeyCap({ children }) {
  return html`<kbd class="key-cap">${children}</kbd>`;
}
