// What a list says before any scan has answered.
import { html } from 'htm/preact';
import { Icon } from '../icons.js';

/**
 * What a list says before any scan has answered: that the scan is under way, or, after a failed
 * first scan, that it waits for one to succeed. Never "Quiet seas.", which is a finding.
 */
export function WaitingState({ waiting }) {
  return waiting === 'failed'
    ? html`<div class="empty-state waiting-state"><${Icon} name="alert" size=${22} /><h3>Waiting for a successful scan</h3><p>Ports will appear when the local socket scan completes.</p></div>`
    : html`<div class="empty-state waiting-state" role="status"><${Icon} name="refresh" size=${22} class="spin" /><h3>Scanning local sockets…</h3><p>Listening ports will appear in a moment.</p></div>`;
}
