import { html } from 'htm/preact';
import { Icon } from '../components/icons.js';
import { SettingRow, ToggleSwitch } from '../components/controls.js';
import { useApp } from '../state/app-state.js';
import { SETTINGS_CLAIM, SETTINGS_STORAGE_NOTE, privacyText } from '../logic/privacy.js';
import { useTimeline } from '../state/timeline.js';
import { HistorySettingsBlock } from '../components/timeline/history-settings.js';
import { REFRESH_INTERVALS, editorOptions, intervalLabel, terminalOptions } from '../logic/settings.js';

function Select({ label, value, options, onChange }) {
  return html`<select aria-label=${label} value=${String(value)} onChange=${(event) => onChange(event.currentTarget.value)}>
    ${options.map((option) => html`<option value=${String(option.value)} selected=${String(option.value) === String(value)}>${option.label}</option>`)}
  </select>`;
}

const SETTINGS_QUERY = { limit: 1 };

/** The port-history panel, with its own timeline hook. */
function PortHistoryPanel({ backend }) {
  const timeline = useTimeline(backend, SETTINGS_QUERY);
  return html`<section class="panel settings-panel">
    <h2 class="panel-heading">Port history</h2>
    <p class="muted">Process commands, projects, and paths stay in a local SQLite database.</p>
    ${timeline.error ? html`<p class="danger-text" role="alert">${timeline.error}</p>` : null}
    ${timeline.page ? null : html`<p class="muted">Reading history settings…</p>`}
    <${HistorySettingsBlock} backend=${backend} page=${timeline.page} reset=${timeline.reset} full=${true} />
  </section>`;
}

export function SettingsScreen({ backend, applications: detected }) {
  const { settings, updateSetting, reportsUsage } = useApp();
  return html`<div class="settings-stack">
    <section class="panel settings-panel">
      <h2 class="panel-heading">Project applications</h2>
      <${SettingRow} title="Preferred Editor" description="Open a project root in your editor. Auto uses a detected installation.">
        <${Select} label="Preferred Editor" value=${settings.preferredEditor} options=${editorOptions(detected.editors)} onChange=${(v) => updateSetting('preferredEditor', v)} />
      <//>
      ${settings.preferredEditor === 'custom' ? html`<${SettingRow} title="Custom editor executable" description="Absolute executable path. The project directory is passed as one argument.">
        <input class="custom-editor-input mono" type="text" aria-label="Custom editor executable" placeholder="/absolute/path/to/editor"
          value=${settings.customEditor} spellcheck=${false} onInput=${(event) => updateSetting('customEditor', event.currentTarget.value)} />
      <//>` : null}
      <${SettingRow} title="Preferred Terminal" description="Open a new terminal at the project directory.">
        <${Select} label="Preferred Terminal" value=${settings.preferredTerminal} options=${terminalOptions(detected.terminals, settings.preferredTerminal)} onChange=${(v) => updateSetting('preferredTerminal', v)} />
      <//>
    </section>
    ${backend ? html`<${PortHistoryPanel} backend=${backend} />` : null}
    <section class="panel settings-panel">
      <h2 class="panel-heading">Monitoring</h2>
      <${SettingRow} title="Refresh interval" description="How often Kelvane checks your local sockets.">
        <${Select} label="Refresh interval" value=${settings.refreshInterval} options=${REFRESH_INTERVALS.map((n) => ({ value: n, label: intervalLabel(n) }))}
          onChange=${(v) => updateSetting('refreshInterval', Number(v))} />
      <//>
      <${SettingRow} title="Show system processes" description="Include services owned by the operating system and other users.">
        <${ToggleSwitch} on=${settings.showSystem} label="Show system processes" onChange=${() => updateSetting('showSystem', !settings.showSystem)} />
      <//>
      <${SettingRow} title="Launch at startup" description="Not available in this milestone. Open Kelvane when you need it.">
        <${ToggleSwitch} on=${false} label="Launch at startup unavailable" disabled=${true} onChange=${() => {}} />
      <//>
    </section>
    <section class="panel settings-panel">
      <h2 class="panel-heading">Process actions</h2>
      <${SettingRow} title="Confirm before kill" description="Ask before sending a graceful termination signal.">
        <${ToggleSwitch} on=${settings.confirmKill} label="Confirm before kill" onChange=${() => updateSetting('confirmKill', !settings.confirmKill)} />
      <//>
      <${SettingRow} title="Confirm before force kill" description="Always required. A forced shutdown can discard unsaved work.">
        <span class="locked-setting"><${Icon} name="shield" size=${13} /> Always on</span>
      <//>
      <${SettingRow} title="Default browser protocol" description="Used when opening a local service in your browser.">
        <${Select} label="Default browser protocol" value=${settings.protocol} options=${[{ value: 'http', label: 'HTTP' }, { value: 'https', label: 'HTTPS' }]}
          onChange=${(v) => updateSetting('protocol', v)} />
      <//>
    </section>
    <section class="panel settings-panel">
      <h2 class="panel-heading">Appearance</h2>
      <${SettingRow} title="Theme" description="System currently uses Kelvane’s dark appearance.">
        <${Select} label="Theme" value=${settings.theme} options=${[{ value: 'Dark', label: 'Dark' }, { value: 'System', label: 'System' }]}
          onChange=${(v) => updateSetting('theme', v)} />
      <//>
    </section>
    <p class="settings-privacy"><${Icon} name="shield" size=${13} /> ${privacyText(SETTINGS_CLAIM, reportsUsage)} ${SETTINGS_STORAGE_NOTE}</p>
  </div>`;
}
