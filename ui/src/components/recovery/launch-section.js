// The process drawer's launch section: how the entry's process was launched (masked), the
// project's recovery command (load, edit, save, test) and a terminal in its directory.
import { html } from 'htm/preact';
import { useEffect, useState } from 'preact/hooks';
import { Icon } from '../icons.js';
import { Pair, CopyButton } from '../details.js';
import { useApp } from '../../state/app-state.js';
import { RecoveryProgressPanel } from './progress-panel.js';
import {
  MASKED_VALUE, PROFILE_SAVED, SHELL_INTEGRATION_HINT, argumentsFromText, dateTimeText, defaultProfile, knownDirectory,
  launchFootnotes, sourceLabel,
} from '../../logic/recovery.js';
import { errorText } from '../../logic/errors.js';

function ContextDetails({ entry, recovery, copy }) {
  const context = entry.launch;
  const environment = Array.isArray(context.environment) ? context.environment : [];
  return html`<dl class="details">
      <${Pair} term="Command"><span class="mono">${context.command}</span>
        <${CopyButton} title="Copy launch command" onClick=${() => copy(context.command, 'Command')} /><//>
      <${Pair} term="Directory"><span class="mono">${context.workingDirectory}</span>
        <${CopyButton} title="Copy working directory" onClick=${() => copy(context.workingDirectory, 'Working directory')} /><//>
      <${Pair} term="Source">${sourceLabel(context.source)}<//>
      ${context.launchRoot?.startedAt ? html`<${Pair} term="Started">${dateTimeText(context.launchRoot.startedAt)}<//>` : null}
      ${context.launchRoot ? html`<${Pair} term="Launch root"><span class="mono">PID ${context.launchRoot.pid}</span><//>` : null}
    </dl>
    ${launchFootnotes(entry).map((note) => html`<p class="drawer-footnote">${note}</p>`)}
    <details class="environment-disclosure">
      <summary>Environment (${environment.length})</summary>
      <dl class="details">${environment.map((variable) => html`<${Pair} term=${variable.name}>
        <span class="mono">${variable.value ?? MASKED_VALUE}</span><//>`)}</dl>
    </details>
    <${RecoveryProgressPanel} recovery=${recovery} id=${context.id} />`;
}

export function LaunchSection({ entry, recovery }) {
  const app = useApp();
  const root = entry.project?.rootPath ?? null;
  const directory = knownDirectory(entry);
  const [profile, setProfile] = useState(null);
  const [editing, setEditing] = useState(false);
  const [busy, setBusy] = useState(false);
  const [line, setLine] = useState('');
  const [testId, setTestId] = useState(null);

  // The recovery command is loaded once per project root; a late answer for another root is dropped.
  useEffect(() => {
    setProfile(null);
    setEditing(false);
    setTestId(null);
    setLine('');
    if (!root || !app.inWindow) return undefined;
    let live = true;
    Promise.resolve()
      .then(() => recovery.profile(root))
      .then((answer) => { if (live) setProfile(answer ?? null); }, (error) => { if (live) setLine(errorText(error)); });
    return () => { live = false; };
  }, [root, recovery, app.inWindow]);

  const edit = (field, value) => setProfile((current) => ({ ...current, [field]: value }));

  function toggleForm() {
    if (!profile) setProfile(defaultProfile(entry));
    setEditing((open) => !open);
  }

  async function save(event) {
    event.preventDefault();
    if (!profile) return;
    setBusy(true);
    try {
      await recovery.saveProfile(profile);
      setEditing(false);
      setLine(PROFILE_SAVED);
    } catch (error) {
      setLine(errorText(error));
    } finally {
      setBusy(false);
    }
  }

  async function test() {
    setBusy(true);
    try {
      const [id, status] = await recovery.testProfile(root, entry.port);
      setTestId(id);
      setLine(status?.message ?? '');
    } catch (error) {
      setLine(errorText(error));
    } finally {
      setBusy(false);
    }
  }

  async function terminal() {
    try {
      await recovery.terminal(directory);
    } catch (error) {
      setLine(errorText(error));
    }
  }

  return html`<section class="launch-section" aria-label="Launch context">
    <div class="section-label">LAUNCH</div>
    ${entry.launch
      ? html`<${ContextDetails} entry=${entry} recovery=${recovery} copy=${app.copy} />`
      : html`<p class="drawer-footnote">${SHELL_INTEGRATION_HINT}</p>`}
    <div class="launch-actions">
      ${directory ? html`<button type="button" class="button" disabled=${!app.inWindow} onClick=${terminal}>
        <${Icon} name="terminal" size=${13} /> Open Terminal Here</button>` : null}
      ${root ? html`<button type="button" class="button" disabled=${!app.inWindow} aria-expanded=${editing ? 'true' : 'false'} onClick=${toggleForm}>
        ${profile ? 'Edit Recovery Command' : 'Set Recovery Command'}</button>` : null}
      ${profile && !editing ? html`<button type="button" class="text-button" disabled=${busy} onClick=${test}>${busy ? 'Testing…' : 'Test Recovery Command'}</button>` : null}
    </div>
    ${editing && profile ? html`<form class="profile-form" onSubmit=${save}>
      <label>Executable<input type="text" required placeholder="npm" value=${profile.executable} spellcheck=${false}
        onInput=${(event) => edit('executable', event.currentTarget.value)} /></label>
      <label>Arguments — one per line<textarea rows="3" placeholder=${'run\ndev'} spellcheck=${false} value=${profile.args.join('\n')}
        onInput=${(event) => edit('args', argumentsFromText(event.currentTarget.value))}></textarea></label>
      <label>Working directory<input type="text" required value=${profile.workingDirectory} spellcheck=${false}
        onInput=${(event) => edit('workingDirectory', event.currentTarget.value)} /></label>
      <p class="drawer-footnote">Uses Kelvane’s environment. Keep secrets in your project’s environment configuration. Arguments are passed literally.</p>
      <div class="launch-actions">
        <button type="submit" class="button primary" disabled=${busy}>Save Recovery Command</button>
        <button type="button" class="button" onClick=${() => setEditing(false)}>Cancel</button>
      </div>
    </form>` : null}
    ${testId ? html`<${RecoveryProgressPanel} recovery=${recovery} id=${testId} />` : null}
    ${line ? html`<p class="launch-status" role="status" aria-live="polite">${line}</p>` : null}
  </section>`;
}
