// One recorded command as a card of Run History (full, or compact in the Recently run strip).
// Memoised: a poll that brings nothing new hands it the same records and draws nothing.
import { html } from 'htm/preact';
import { memo } from 'preact/compat';
import { Icon } from '../icons.js';
import { countRender } from '../../logic/render-count.js';
import { commandName, durationText, relativeTime, restartOffered, runStateLabel } from '../../logic/recovery.js';

const STATE_ICONS = { RUNNING: 'dot', FAILED: 'xCircle', COMPLETED: 'checkCircle' };

export function RunStateIcon({ state }) {
  if (state === 'RUNNING') return html`<span class="status-dot"></span>`;
  return html`<${Icon} name=${STATE_ICONS[state] ?? 'stopCircle'} size=${13} />`;
}

/**
 * `entry`: the command's running entry, or null. `handlers`: {runAgain(command), restart(entry),
 * open(entry), details(command)}, one stable object per screen.
 */
export const CommandCard = memo(function CommandCard({ command, entry, busy, feedback, handlers, compact = false, dataKey }) {
  countRender('command-card');
  const context = command.launchContext;
  const run = command.latestRun;
  const name = commandName(command);
  const state = run.state ?? 'STOPPED';
  const canRun = !command.active && context.recoverable === true && !busy;
  function onKeyDown(event) {
    if (event.key !== 'Enter' || event.target !== event.currentTarget) return;
    event.preventDefault();
    if (event.ctrlKey || event.metaKey) {
      if (canRun) handlers.runAgain(command);
      return;
    }
    handlers.details(command);
  }
  return html`<article tabindex="0" class=${`command-history-card${compact ? ' compact' : ''}`} data-key=${dataKey}
    aria-label=${`${name}: ${context.command}`} onKeyDown=${onKeyDown}>
    <div class="command-card-head">
      <span class=${`run-state ${state.toLowerCase()}`}><${RunStateIcon} state=${state} /><strong>${name}</strong></span>
      <span class="muted">${relativeTime(run.startedAt)}</span>
    </div>
    <code class="command-text mono">${context.command}</code>
    <span class="command-directory">${context.workingDirectory}</span>
    <div class="command-meta">
      ${(command.typicalPorts ?? []).map((port) => html`<span class="mono port-chip">:${port}</span>`)}
      <span>${command.runCount === 0 ? 'Saved command' : runStateLabel(state)}</span>
      ${command.runCount > 0 ? html`<span>${durationText(run)}</span>` : null}
      ${command.runCount > 1 ? html`<span>${command.runCount} runs</span>` : null}
    </div>
    ${feedback ? html`<p class="command-feedback" role="status">${feedback}</p>` : null}
    <div class="command-actions">
      ${restartOffered(entry) ? html`<button type="button" class="button" onClick=${() => handlers.restart(entry)}><${Icon} name="restart" size=${12} /> Restart</button>` : null}
      ${command.active
        ? html`<button type="button" class="button primary" onClick=${() => entry && handlers.open(entry)}>Open</button>`
        : context.recoverable
          ? html`<button type="button" class="button primary" disabled=${busy} onClick=${() => handlers.runAgain(command)}>
              <${Icon} name="play" size=${12} /> ${busy ? 'Starting…' : 'Run Again'}</button>`
          : html`<span class="muted command-unavailable" title=${context.reason ?? ''}>Command unavailable</span>`}
      <button type="button" class="button" onClick=${() => handlers.details(command)}>Details</button>
    </div>
  </article>`;
});
