// The run-again button of a timeline row: Restart when the command runs now, else Run Again,
// which fetches the launch context afresh, asks for the review when the rule says so, and starts
// the command at most once at a time (a second click during a run is ignored).
import { html } from 'htm/preact';
import { useRef, useState } from 'preact/hooks';
import { Icon } from '../icons.js';
import { useApp } from '../../state/app-state.js';
import { RecoveryProgressPanel } from './progress-panel.js';
import { NOT_SAVED, needsReview, ownFailure, restartOffered, runningEntry } from '../../logic/recovery.js';
import { errorText } from '../../logic/errors.js';

/** `finished(message, error)` hears how each run ended. */
export function RunAgainButton({ context, entries, requestAction, recovery, finished }) {
  const app = useApp();
  const [busy, setBusy] = useState(false);
  const running = useRef(false);
  const [line, setLine] = useState({ text: '', error: false });
  const [started, setStarted] = useState(false);
  const entry = runningEntry(context, entries);

  async function run(confirmed) {
    if (!context?.id || running.current) return;
    running.current = true;
    setBusy(true);
    setLine({ text: 'Checking saved command…', error: false });
    try {
      const fresh = await recovery.context(context.id);
      if (!fresh?.recoverable) throw new Error(ownFailure(fresh?.reason || NOT_SAVED));
      if (needsReview(fresh) && !confirmed) {
        setLine({ text: '', error: false });
        app.setCommandConfirmation({ command: { launchContext: fresh }, confirm: () => run(true) });
        return;
      }
      setLine({ text: 'Starting…', error: false });
      const status = await recovery.runAgain(fresh.id, confirmed);
      setStarted(true);
      setLine({ text: status?.message ?? '', error: false });
      finished?.(status?.message ?? '', false);
    } catch (error) {
      const text = errorText(error);
      setLine({ text, error: true });
      finished?.(text, true);
    } finally {
      running.current = false;
      setBusy(false);
    }
  }

  if (entry) {
    // In the same place as Run Again, so a row's action does not move when its command starts.
    return html`<div class="run-again"><button type="button" class="button" aria-label="Restart running command"
      title=${entry.restartable ? `Restart on :${entry.port}` : entry.restartReason} disabled=${!restartOffered(entry)}
      onClick=${() => requestAction(entry, 'restart')}><${Icon} name="restart" size=${12} /> Restart</button></div>`;
  }
  const pending = app.commandConfirmation?.command?.launchContext?.id === context?.id && context?.id != null;
  return html`<div class="run-again">
    <button type="button" class="button" aria-label="Run command again" disabled=${!context?.id || busy || pending}
      title=${context?.id ? `Run again: ${context.command}` : NOT_SAVED} onClick=${() => run(false)}>
      <${Icon} name=${busy ? 'restart' : 'play'} size=${12} class=${busy ? 'spin' : ''} /> ${busy ? 'Starting…' : 'Run Again'}</button>
    ${line.text ? html`<p class="launch-status" role=${line.error ? 'alert' : 'status'}>${line.text}</p>` : null}
    ${started ? html`<${RecoveryProgressPanel} recovery=${recovery} id=${context.id} />` : null}
  </div>`;
}
