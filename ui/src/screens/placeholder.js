// Pages whose screens arrive with their own backends show the frame and an empty state meanwhile.
import { html } from 'htm/preact';
import { Icon } from '../components/icons.js';

export function PendingScreen() {
  return html`<section class="panel"><div class="empty-state roomy">
    <${Icon} name="network" size=${22} /><h3>Nothing here yet.</h3><p>This view joins in a coming update.</p>
  </div></section>`;
}
