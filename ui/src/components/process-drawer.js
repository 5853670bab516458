// The process drawer: everything known about one port entry, with its actions.
import { html } from 'htm/preact';
import { Icon } from './icons.js';
import { Pair, CopyButton } from './details.js';
import { Modal } from './modal.js';
import { ServiceIcon } from './ports/service.js';
import { Uptime } from './ports/uptime.js';
import { useApp } from '../state/app-state.js';
import { DrawerProjectSection } from './projects/project-actions.js';
import { LaunchSection } from './recovery/launch-section.js';
import { addressWithPort, serviceKind } from '../logic/ports.js';
import { localDateTime } from '../logic/format.js';
import { PROTECTED_REFUSAL, cpuText, drawerSubtitle, isControllable, memoryText } from '../logic/actions.js';

export function ProcessDrawer({ entry, actions, projects, recovery }) {
  const app = useApp();
  const close = () => app.setSelectedEntry(null);
  const watched = app.favorites.includes(entry.port);
  const udp = entry.protocol === 'UDP';
  const commandText = (entry.command ?? []).join(' ');
  const started = entry.startedAt ? localDateTime(entry.startedAt) : null;
  const title = entry.project?.name ?? entry.process;
  const subtitle = drawerSubtitle(entry, serviceKind(entry).label);
  // A restart reason speaks of a process that could be restarted; for a protected or ownerless
  // entry the protection is the whole story.
  const controllable = isControllable(entry);
  const processPairs = [
    entry.pid != null ? html`<${Pair} term="Process ID"><span class="mono">${entry.pid}</span>
      <${CopyButton} title="Copy PID" onClick=${() => app.copy(String(entry.pid), 'PID')} /><//>` : null,
    entry.parentPid != null ? html`<${Pair} term="Parent process"><span class="mono">${entry.parentPid}</span><//>` : null,
    entry.user != null ? html`<${Pair} term="User">${entry.user}<//>` : null,
    started ? html`<${Pair} term="Started">${started}<//>` : null,
    started ? html`<${Pair} term="Uptime"><${Uptime} startedAt=${entry.startedAt} /><//>` : null,
    entry.memory != null ? html`<${Pair} term="Memory">${memoryText(entry.memory)}<//>` : null,
    entry.cpu != null ? html`<${Pair} term="CPU">${cpuText(entry.cpu)}<//>` : null,
  ].filter(Boolean);
  return html`<${Modal} label=${`Process details for ${entry.process}`} onClose=${close} backdropClass="drawer-backdrop" class="modal drawer">
    <div class="drawer-top"><span class="section-label">PROCESS DETAILS</span>
      <button type="button" class="icon-button" aria-label="Close details" onClick=${close}><${Icon} name="x" size=${15} /></button>
    </div>
    <div class="drawer-body">
      <div class="drawer-identity">
        <${ServiceIcon} entry=${entry} large=${true} />
        <div class="drawer-name"><h2>${title}</h2>
          ${subtitle ? html`<p>${subtitle}</p>` : null}</div>
        <button type="button" class=${`star-button icon-button${watched ? ' is-favorite' : ''}`} title="Watch this port" aria-label="Watch this port"
          aria-pressed=${watched ? 'true' : 'false'} onClick=${() => app.toggleFavorite(entry.port)}><${Icon} name="star" size=${16} /></button>
      </div>
      ${entry.project ? html`<${DrawerProjectSection} store=${projects} project=${entry.project} />` : null}
      <div class="drawer-status"><span class=${`listening${udp ? ' bound' : ''}`}><span class="status-dot"></span>${udp ? 'Bound' : 'Listening'}</span>
        <span class="mono">:${entry.port}</span><span class=${`protocol ${entry.protocol.toLowerCase()}`}>${entry.protocol}</span></div>
      <div class="drawer-action-bar">
        <button type="button" class="button" onClick=${() => app.openTimelineForPort(entry.port)}><${Icon} name="history" size=${13} /> View Timeline</button>
        <button type="button" class="button primary" onClick=${() => actions.open(entry)}><${Icon} name="external" size=${13} /> Open in browser</button>
        <button type="button" class="button" disabled=${!entry.restartable} title=${controllable ? entry.restartReason : PROTECTED_REFUSAL}
          onClick=${() => actions.requestAction(entry, 'restart')}><${Icon} name="restart" size=${13} /> Restart</button>
      </div>
      ${entry.permissionLimited ? html`<p class="permission-note"><${Icon} name="shield" size=${13} /> Some optional process metadata is restricted or unavailable. Port and process monitoring will continue normally.</p>` : null}
      <${LaunchSection} entry=${entry} recovery=${recovery} />
      <div class="section-label">CONNECTION</div>
      <dl class="details">
        <${Pair} term="Local address"><span class="mono">${addressWithPort(entry)}</span>
          <${CopyButton} title="Copy address" onClick=${() => app.copy(addressWithPort(entry), 'Address')} /><//>
        <${Pair} term="Protocol">${udp ? 'UDP · bound socket' : 'TCP · listening socket'}<//>
        ${udp ? null : html`<${Pair} term="Remote address"><span class="muted">Not connected</span><//>`}
      </dl>
      ${processPairs.length ? html`<div class="section-label">PROCESS</div><dl class="details">${processPairs}</dl>` : null}
      ${entry.command?.length ? html`<div class="section-label">COMMAND <${CopyButton} title="Copy command" onClick=${() => app.copy(commandText, 'Command')} /></div>
        <pre class="code-block drawer-command">${commandText}</pre>
        ${entry.command.length > 1 ? html`<div class="section-label">ARGUMENTS</div><pre class="code-block">${entry.command.slice(1).join('\n')}</pre>` : null}` : null}
      ${entry.cwd ? html`<div class="section-label">WORKING DIRECTORY</div><pre class="code-block">${entry.cwd}</pre>` : null}
      ${entry.executable ? html`<div class="section-label">EXECUTABLE
          <button type="button" class="icon-button" title="Reveal executable" aria-label="Reveal executable" onClick=${() => actions.reveal(entry)}><${Icon} name="folder" size=${12} /></button></div>
        <pre class="code-block">${entry.executable}</pre>` : null}
      ${entry.restartable || !controllable ? null : html`<p class="drawer-footnote">Restart unavailable: ${entry.restartReason}</p>`}
    </div>
    <div class="drawer-footer">
      ${entry.protected
        ? html`<span class="protected-label"><${Icon} name="shield" size=${13} /> Protected system process</span>`
        : html`${entry.restartable ? html`<button type="button" class="button" onClick=${() => actions.requestAction(entry, 'relaunch')}>Kill & Relaunch</button>` : null}
          <button type="button" class="button danger" disabled=${entry.pid == null} onClick=${() => actions.requestAction(entry, 'kill')}><${Icon} name="square" size=${12} /> Kill process</button>
          <button type="button" class="text-button danger-text" disabled=${entry.pid == null} onClick=${() => actions.requestAction(entry, 'force')}>Force kill…</button>`}
    </div>
  <//>`;
}
