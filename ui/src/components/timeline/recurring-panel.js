// The panel of an endpoint that keeps returning: how often and when, the process that most
// likely brings it back (the ancestor found in every owner's ancestry), and a review of the live
// tree under that ancestor. Only the reviewed tree is stopped, after the tick box, and the
// backend refuses the stop when the live tree no longer equals the listed one.
import { html } from 'htm/preact';
import { useState } from 'preact/hooks';
import { Icon } from '../icons.js';
import { Modal } from '../modal.js';
import { ProjectActions } from '../projects/project-actions.js';
import { errorText } from '../../logic/errors.js';
import { TREE_INDENT_PX, localDateTime, timeOfDay, treeDepths } from '../../logic/timeline.js';

function TreeDialog({ ancestor, tree, previousPids, acknowledged, setAcknowledged, busy, error, onCancel, onConfirm }) {
  const depths = treeDepths(tree);
  return html`<${Modal} label="Inspect process tree" onClose=${onCancel} class="modal tree-dialog">
    <div class="modal-title-row">
      <h2>Inspect process tree</h2>
      <button type="button" class="icon-button" aria-label="Close process tree" onClick=${onCancel}><${Icon} name="x" size=${15} /></button>
    </div>
    <p>Live processes beneath ${ancestor.name}. Stopping this tree can interrupt every service listed here.</p>
    <ul class="tree-list">
      ${tree.map((member, index) => html`<li key=${`${member.identity?.pid}:${member.identity?.startedAt}`} class="tree-member"
        style=${{ paddingLeft: `${depths[index] * TREE_INDENT_PX}px` }}>
        <strong>${index === 0 ? '' : '└ '}${member.name} · PID ${member.identity?.pid}</strong>
        <small>Parent PID ${member.parentPid ?? 'unknown'}</small>
        <code>${(member.command ?? []).join(' ')}</code>
      </li>`)}
    </ul>
    <p class="muted">Previously observed listener PIDs: ${previousPids.join(', ')}</p>
    <label class="check-row"><input type="checkbox" checked=${acknowledged} onChange=${(event) => setAcknowledged(event.currentTarget.checked)} />
      I want to stop all ${tree.length} listed processes.</label>
    ${error ? html`<p class="danger-text" role="alert">${error}</p>` : null}
    <div class="modal-actions">
      <button type="button" class="button" onClick=${onCancel}>Cancel</button>
      <button type="button" class="button danger-solid" disabled=${!acknowledged || busy} onClick=${onConfirm}>Confirm Stop Process Tree</button>
    </div>
  <//>`;
}

/** `recurrence`: one item of the page's `recurring`; `backend` offers the tree commands. */
export function RecurringPanel({ recurrence, backend, projects }) {
  const [tree, setTree] = useState(null);
  const [acknowledged, setAcknowledged] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState(null);
  const [stopped, setStopped] = useState(false);
  const ancestor = recurrence.persistentAncestor ?? null;
  const entry = recurrence.process?.process ?? {};
  const previousPids = recurrence.previousPids ?? [];

  async function inspect() {
    if (!ancestor) return;
    setBusy(true);
    setError(null);
    setStopped(false);
    try {
      const members = await backend.timelineInspectTree(ancestor.identity);
      setTree(Array.isArray(members) ? members : []);
      setAcknowledged(false);
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      setBusy(false);
    }
  }

  async function stop() {
    if (!ancestor || !tree || !acknowledged) return;
    setBusy(true);
    setError(null);
    try {
      await backend.timelineStopTree(ancestor.identity, tree.map((member) => member.identity));
      setStopped(true);
      setTree(null);
      setAcknowledged(false);
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      setBusy(false);
    }
  }

  const close = () => { setTree(null); setAcknowledged(false); };
  const source = ancestor ? (ancestor.command ?? []).join(' ') : entry.project?.name || entry.process;
  return html`<section class="panel recurrence-panel">
    <div class="recurrence-title"><${Icon} name="warning" size=${18} />
      <h3>Port ${recurrence.port} keeps returning</h3><span class="muted">${recurrence.protocol} · ${recurrence.address}</span></div>
    <p><strong>${recurrence.count} restarts / reclaims</strong> observed between ${timeOfDay(recurrence.firstAt)} and ${timeOfDay(recurrence.latestAt)}.</p>
    <div class="recurrence-blocks">
      <div class="recurrence-block">
        <span class="section-label">${ancestor ? 'LIKELY SOURCE' : 'CURRENT SERVICE'}</span>
        <strong class="mono">${source}</strong>
        <small>${entry.project?.displayPath || entry.cwd || 'Working directory unavailable'}</small>
      </div>
      ${ancestor ? html`<div class="recurrence-block">
        <span class="section-label">PERSISTENT ANCESTOR</span>
        <strong>${ancestor.name}</strong> <span class="mono">PID ${ancestor.identity?.pid}</span>
        <small>Started ${localDateTime(ancestor.identity?.startedAt)}</small>
      </div>` : null}
    </div>
    <p>${ancestor
      ? `The same ${ancestor.name} process was observed in each owner’s ancestry. It may be supervising this service; stopping only the child may let it return.`
      : 'Repeated activity is visible, but there is not enough ancestry evidence to identify a supervisor.'}</p>
    <p class="muted">Observed PIDs: ${previousPids.join(' → ')}</p>
    <div class="recurrence-actions">
      ${ancestor ? html`<button type="button" class="button" disabled=${busy} onClick=${inspect}><${Icon} name="branch" size=${13} /> Inspect Parent / Process Tree</button>
        <button type="button" class="text-button danger-text" disabled=${busy} onClick=${inspect}>Stop Process Tree…</button>` : null}
      ${entry.project && projects ? html`<${ProjectActions} store=${projects} project=${entry.project} />` : null}
    </div>
    ${error && !tree ? html`<p class="danger-text" role="alert">${error}</p>` : null}
    ${stopped ? html`<p role="status">Termination requested for the reviewed process tree.</p>` : null}
    ${tree && ancestor ? html`<${TreeDialog} ancestor=${ancestor} tree=${tree} previousPids=${previousPids} acknowledged=${acknowledged}
      setAcknowledged=${setAcknowledged} busy=${busy} error=${error} onCancel=${close} onConfirm=${stop} />` : null}
  </section>`;
}
