// The set-up panel: in the window the capture switch and the shell snippet to copy; in the
// browser preview a sample conflict to simulate instead.
import { html } from 'htm/preact';
import { useState } from 'preact/hooks';
import { Icon } from '../icons.js';
import { ToggleSwitch } from '../controls.js';
import { useApp } from '../../state/app-state.js';

export const SCENARIOS = [
  ['dev', 'Vite · another project'],
  ['database', 'PostgreSQL · infrastructure'],
  ['unresponsive', 'Dev server · ignores SIGTERM'],
];

const NOTES = [
  ['shield', 'No startup files modified'],
  ['lock', 'Local, same-user connection'],
  ['eye', 'No background terminal scraping'],
];

function PreviewSetup({ autopilot }) {
  const [scenario, setScenario] = useState('dev');
  return html`<section class="panel autopilot-setup preview-setup">
    <div class="setup-body">
      <div class="setup-heading"><h3>Explore Conflict Autopilot</h3><span class="setup-badge">PREVIEW</span></div>
      <p>Try a sample conflict. No real command will run and no process will be stopped.</p>
      <p class="setup-note"><${Icon} name="help" size=${13} /> Open the desktop app to connect your actual shell.</p>
      <div class="setup-options">
        <select class="select" aria-label="Conflict preview scenario" value=${scenario} onChange=${(event) => setScenario(event.currentTarget.value)}>
          ${SCENARIOS.map(([value, label]) => html`<option value=${value}>${label}</option>`)}
        </select>
        <button type="button" class="button primary" disabled=${autopilot.busy} onClick=${() => autopilot.simulate(scenario)}>
          Simulate a conflict <${Icon} name="chevronRight" size=${12} />
        </button>
      </div>
    </div>
  </section>`;
}

export function SetupPanel({ autopilot }) {
  const app = useApp();
  if (!autopilot.inWindow) return html`<${PreviewSetup} autopilot=${autopilot} />`;
  const { snapshot, busy } = autopilot;
  const connected = snapshot.connectionError == null;
  return html`<section class="panel autopilot-setup">
    <div class="setup-body">
      <div class="setup-heading">
        <h3>Optional shell integration</h3><span class="setup-badge">BASH + ZSH</span>
        <${ToggleSwitch} on=${snapshot.enabled} label="Enable Conflict Autopilot" disabled=${busy || !snapshot.supported || !connected}
          onChange=${() => autopilot.toggle(!snapshot.enabled)} />
      </div>
      ${snapshot.supported ? html`
        <p>Enable capture, then run this in a bash or zsh session. Only conventional dev/start commands are intercepted; other commands run normally.</p>
        <div class="setup-command">
          <pre class="code-block">${snapshot.setupCommand}</pre>
          <button type="button" class="button" disabled=${!snapshot.enabled || !connected} onClick=${() => app.copy(snapshot.setupCommand, 'Shell setup')}>
            <${Icon} name="copy" size=${13} /> Copy setup
          </button>
        </div>
        <ul class="setup-options">${NOTES.map(([icon, text]) => html`<li><${Icon} name=${icon} size=${13} /> ${text}</li>`)}</ul>
        <p class="setup-footnote">For explicit capture, source the script and use <code>kv npm run dev</code> without calling <code>kv_autopilot_on</code>. Run <code>kv_autopilot_off</code> to restore normal commands in this session. Turning capture off clears pending contexts; running services continue.</p>`
        : html`<p>Shell integration currently supports macOS and Linux with bash or zsh. Windows shell capture is not available yet.</p>`}
    </div>
  </section>`;
}
