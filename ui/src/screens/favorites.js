// The Favorites screen: one card per watched port, with its owner now or the command last run on
// it (or pinned as its default), the commands recorded for it and their actions.
import { html } from 'htm/preact';
import { useMemo, useRef, useState } from 'preact/hooks';
import { Icon } from '../components/icons.js';
import { useApp } from '../state/app-state.js';
import { useRunHistory } from '../state/run-history.js';
import { useCommandRuns } from '../state/command-runs.js';
import { favoriteCards, favoriteCommandName, pinnedText, relativeTime } from '../logic/recovery.js';
import { errorText } from '../logic/errors.js';

const FAVORITES_QUERY = { limit: 1000 };

function runCountText(command) {
  if (command.runCount === 0) return 'Saved command';
  return `${relativeTime(command.latestRun.startedAt, Date.now(), { lowerYesterday: true })} · ${command.runCount} run${command.runCount === 1 ? '' : 's'}`;
}

function CommandRows({ card, runs, on }) {
  return html`<div class="favorite-commands">
    <div class="section-label">RECENT COMMANDS
      <button type="button" class="text-button" onClick=${() => on.timeline(card.port)}>Ownership history <${Icon} name="external" size=${11} /></button>
    </div>
    ${card.commands.length === 0
      ? html`<p class="muted">No captured launch context is associated with this port.</p>`
      : card.commands.map((command) => {
        const context = command.launchContext;
        const pinned = (command.pinnedPorts ?? []).includes(card.port);
        const tip = pinned ? 'Unpin default command' : 'Pin as default command';
        return html`<div class="favorite-command-row" key=${context.id}>
          <div class="favorite-command-text"><strong>${favoriteCommandName(command)}</strong>
            <code class="mono">${context.command}</code><span class="muted">${runCountText(command)}</span></div>
          ${!card.owner && context.recoverable ? html`<button type="button" class="button" disabled=${runs.busy.has(context.id)}
            onClick=${() => runs.start(command)}>Run</button>` : null}
          <button type="button" class=${`icon-button${pinned ? ' is-pinned' : ''}`} title=${tip} aria-label=${tip}
            onClick=${() => on.pin(card.port, command, !pinned)}><${Icon} name="pin" size=${14} /></button>
        </div>`;
      })}
  </div>`;
}

function FavoriteCard({ card, paused, expanded, runs, on }) {
  const { port, owner, shown, pinned } = card;
  const badge = owner ? 'IN USE' : paused ? 'LAST SEEN FREE' : 'AVAILABLE';
  const historyButton = html`<button type="button" class="button" aria-expanded=${expanded ? 'true' : 'false'} onClick=${() => on.expand(port)}>
    <${Icon} name="history" size=${12} /> History</button>`;
  let body;
  if (owner) {
    body = html`<div class="favorite-body">
      <span class="section-label">CURRENT OWNER</span>
      <h3>${owner.project?.name ?? owner.process}</h3>
      <p class="muted">${owner.serviceName ?? owner.process}</p>
      <code class="code-block">${owner.launch?.command ?? (owner.command ?? []).join(' ')}</code>
      <div class="favorite-actions">
        <button type="button" class="button primary" onClick=${() => on.inspect(owner)}>Open</button>
        ${owner.restartable ? html`<button type="button" class="button" onClick=${() => on.restart(owner)}>Restart</button>` : null}
        ${historyButton}
      </div>
      ${shown?.active ? html`<p class="drawer-footnote">This command appears to already be running. Use Open or Restart.</p>` : null}
    </div>`;
  } else if (shown) {
    const context = shown.launchContext;
    const starting = runs.busy.has(context.id);
    const line = shown.runCount === 0 ? 'Saved launch context' : `Last run ${relativeTime(shown.latestRun.startedAt, Date.now(), { lowerYesterday: true })}`;
    body = html`<div class="favorite-body">
      <span class="section-label">${pinned ? 'PINNED COMMAND' : 'LAST COMMAND'}</span>
      <h3>${favoriteCommandName(shown)}</h3>
      <code class="code-block">${context.command}</code>
      <p class="muted">${line}${card.commands.length > 1 ? ` · ${card.commands.length} historical commands` : ''}</p>
      <div class="favorite-actions">
        ${context.recoverable
          ? html`<button type="button" class="button primary" disabled=${starting} onClick=${() => runs.start(shown)}>
              <${Icon} name="play" size=${12} /> ${starting ? 'Starting…' : 'Run Again'}</button>`
          : html`<span class="muted">Command unavailable</span>`}
        ${historyButton}
      </div>
    </div>`;
  } else {
    body = html`<div class="favorite-body empty-state">
      <${Icon} name="clock" size=${20} /><h3>No command history yet</h3>
      <p>Kelvane will remember the next captured command that uses :${port}.</p>
      <button type="button" class="button" onClick=${() => on.timeline(port)}>Port Timeline <${Icon} name="external" size=${12} /></button>
    </div>`;
  }
  return html`<section class=${`panel favorite-memory-card${owner ? '' : ' favorite-available'}`} data-port=${port}>
    <div class="favorite-head">
      <button type="button" class="star-button is-favorite icon-button" aria-label=${`Unwatch port ${port}`} title=${`Unwatch port ${port}`}
        onClick=${() => on.unwatch(port)}><${Icon} name="star" size=${15} /></button>
      <strong class="mono favorite-port">:${port}</strong>
      <span class=${`watch-badge${owner ? ' in-use' : ''}`}>${badge}</span>
    </div>
    ${body}
    ${expanded ? html`<${CommandRows} card=${card} runs=${runs} on=${on} />` : null}
  </section>`;
}

export function FavoritesScreen({ recovery, monitor, actions }) {
  const app = useApp();
  const history = useRunHistory(recovery, FAVORITES_QUERY);
  const runs = useCommandRuns({ recovery, app, after: () => Promise.all([history.refresh(), monitor.refresh()]) });
  const [expanded, setExpanded] = useState(null);
  const cards = useMemo(() => favoriteCards(app.favorites, monitor.ports, history.commands), [app.favorites, monitor.ports, history.commands]);
  const latest = useRef(null);
  latest.current = { app, actions, recovery, history };

  const on = useMemo(() => ({
    expand: (port) => setExpanded((current) => (current === port ? null : port)),
    unwatch: (port) => latest.current.app.toggleFavorite(port),
    inspect: (entry) => latest.current.actions.inspect(entry),
    restart: (entry) => latest.current.actions.requestAction(entry, 'restart'),
    timeline: (port) => latest.current.app.openTimelineForPort(port),
    async pin(port, command, pinned) {
      const { recovery: client, history: store, app: shell } = latest.current;
      try {
        await client.pin(port, command.launchContext.id, pinned);
        await store.refresh();
        shell.notify(pinnedText(port, pinned));
      } catch (error) {
        shell.notify(errorText(error), true);
      }
    },
  }), []);

  if (cards.length === 0) {
    return html`<section class="panel"><div class="empty-state roomy"><${Icon} name="star" size=${22} />
      <h3>No favorite ports yet.</h3><p>Star a port to turn its activity into a reusable launch point.</p></div></section>`;
  }
  return html`<div class="favorites-grid">
    ${cards.map((card) => html`<${FavoriteCard} key=${card.port} card=${card} paused=${monitor.paused} expanded=${expanded === card.port} runs=${runs} on=${on} />`)}
  </div>`;
}
