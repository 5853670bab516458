// The run details of one recorded command: how it was launched and last ran, its runs, and its
// actions (restart or run again, copy, terminal, project, timeline, pin, remove).
import { html } from 'htm/preact';
import { useState } from 'preact/hooks';
import { Icon } from '../icons.js';
import { Pair } from '../details.js';
import { Modal } from '../modal.js';
import { useApp } from '../../state/app-state.js';
import { RecoveryProgressPanel } from '../recovery/progress-panel.js';
import {
  dateTimeText, durationText, environmentText, exitText, portsText, recoveryText, restartOffered, runStateLabel,
  sourceLabel,
} from '../../logic/recovery.js';
import { errorText } from '../../logic/errors.js';

/**
 * `command`: the newest copy of the command; `pinnedPorts`: what the dialog shows as pinned;
 * `runs`: the page's runs of the command; `project`: the recent project at its project id, or
 * null; `pinPort`: the watched port it can be pinned to, or null. `on`: {close, restart,
 * runAgain, pin, remove, timeline, openProject}.
 */
export function RunDetails({ command, pinnedPorts, runs, entry, busy, project, pinPort, recovery, on }) {
  const app = useApp();
  const [terminalLine, setTerminalLine] = useState('');
  const context = command.launchContext;
  const run = command.latestRun;
  const firstPort = (command.typicalPorts ?? [])[0] ?? null;
  async function terminal() {
    try {
      await recovery.terminal(context.workingDirectory);
      setTerminalLine('Terminal opened.');
    } catch (error) {
      setTerminalLine(errorText(error));
    }
  }
  return html`<${Modal} label=${`Run details for ${context.command}`} onClose=${on.close} class="modal run-details">
    <div class="run-details-head">
      <span class="section-label">${run.projectName || 'COMMAND'}</span>
      <button type="button" class="icon-button" aria-label="Close run details" onClick=${on.close}><${Icon} name="x" size=${15} /></button>
    </div>
    <h2 class="mono run-details-command">${context.command}</h2>
    <p class="muted run-details-directory">${context.workingDirectory}</p>
    <dl class="details">
      <${Pair} term="Launch source">${context.relaunchedAt ? 'Relaunched by Kelvane' : sourceLabel(context.source)}<//>
      <${Pair} term="Recovery">${recoveryText(context)}<//>
      <${Pair} term="Environment">${environmentText(context)}<//>
      <${Pair} term="Run ID"><span class="mono">${run.id}</span><//>
      <${Pair} term="Last started">${dateTimeText(run.startedAt)}<//>
      <${Pair} term="Last stopped">${run.endedAt != null ? dateTimeText(run.endedAt) : 'Still running'}<//>
      <${Pair} term="Duration">${durationText(run)}<//>
      <${Pair} term="Ports">${command.typicalPorts?.length ? portsText(command.typicalPorts) : 'None observed'}<//>
      <${Pair} term="Process">${run.processName || 'Unavailable'}<//>
      <${Pair} term="Exit">${exitText(run)}<//>
    </dl>
    ${context.reason ? html`<p class="drawer-footnote">${context.reason}</p>` : null}
    <div class="run-details-actions">
      ${restartOffered(entry) ? html`<button type="button" class="button primary" onClick=${() => on.restart(entry)}><${Icon} name="restart" size=${12} /> Restart</button>` : null}
      ${!command.active && context.recoverable ? html`<button type="button" class="button primary" disabled=${busy} onClick=${() => on.runAgain(command)}>
        <${Icon} name="play" size=${12} /> ${busy ? 'Starting…' : 'Run Again'}</button>` : null}
      <button type="button" class="button" onClick=${() => app.copy(context.command, 'Command')}><${Icon} name="copy" size=${12} /> Copy Command</button>
      <button type="button" class="button" disabled=${!app.inWindow} onClick=${terminal}><${Icon} name="terminal" size=${12} /> Open Terminal Here</button>
      ${project ? html`<button type="button" class="button" onClick=${() => on.openProject(project)}>Open Project</button>` : null}
      <button type="button" class="button" onClick=${() => app.copy(context.workingDirectory, 'Working directory')}>Copy Working Directory</button>
      ${firstPort !== null ? html`<button type="button" class="button" onClick=${() => on.timeline(firstPort)}>View Port Timeline</button>` : null}
      ${pinPort !== null ? html`<button type="button" class="button" onClick=${() => on.pin(command, pinPort, !pinnedPorts.includes(pinPort))}>
        <${Icon} name="pin" size=${12} /> ${pinnedPorts.includes(pinPort) ? 'Unpin Default Command' : 'Pin as Default Command'}</button>` : null}
    </div>
    <${RecoveryProgressPanel} recovery=${recovery} id=${context.id} />
    ${terminalLine ? html`<p class="launch-status" role="status">${terminalLine}</p>` : null}
    ${runs.length === 1 ? html`<button type="button" class="text-button danger-text remove-run" onClick=${() => on.remove(runs[0].id)}>Remove From History</button>` : null}
    ${runs.length > 1 ? html`<div class="section-label">Individual runs</div>
      <ul class="run-list">${runs.map((item) => html`<li key=${item.id}>
        <span>${dateTimeText(item.startedAt)}</span><span class="muted">${runStateLabel(item.state)} · ${durationText(item)}</span>
        <button type="button" class="text-button danger-text" onClick=${() => on.remove(item.id)}>Remove</button>
      </li>`)}</ul>` : null}
  <//>`;
}
