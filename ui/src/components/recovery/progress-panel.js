// The recovery progress panel: the live status of one launch context's restart, run again or
// test, with its output and the process tree under its launch root on request. Shows nothing
// until a status has arrived.
import { html } from 'htm/preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { useApp } from '../../state/app-state.js';
import { useRecoveryStatus } from '../../state/recovery-status.js';
import { treeText } from '../../logic/recovery.js';
import { errorText } from '../../logic/errors.js';

export function RecoveryProgressPanel({ recovery, id }) {
  const app = useApp();
  // The browser preview runs no recovery, so its panels never poll.
  const status = useRecoveryStatus(recovery, app.inWindow ? id : null);
  const [showOutput, setShowOutput] = useState(false);
  const [inspection, setInspection] = useState('');
  const current = useRef(id);
  current.current = id;
  useEffect(() => () => { current.current = null; }, []);
  useEffect(() => setInspection(''), [id]);
  if (!status) return null;

  async function inspect() {
    const asked = id;
    let text;
    try {
      text = treeText(await recovery.inspect(asked));
    } catch (error) {
      text = errorText(error);
    }
    if (current.current === asked) setInspection(text);
  }

  return html`<div class="recovery-progress">
    <p class="recovery-message" role="status" aria-live="polite">${status.message}</p>
    ${status.newPid ? html`<p class="recovery-pids mono">PID ${status.oldPid} → ${status.newPid}</p>` : null}
    <div class="recovery-progress-actions">
      <button type="button" class="text-button" aria-expanded=${showOutput ? 'true' : 'false'} onClick=${() => setShowOutput((shown) => !shown)}>
        ${showOutput ? 'Hide output' : 'View Output'}</button>
      <button type="button" class="text-button" onClick=${inspect}>Inspect Process</button>
    </div>
    ${inspection ? html`<pre class="code-block recovery-output recovery-inspection">${inspection}</pre>` : null}
    ${showOutput ? html`<pre class="code-block recovery-output">${status.output || 'No output captured yet.'}</pre>` : null}
  </div>`;
}
