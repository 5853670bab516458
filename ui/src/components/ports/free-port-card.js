import { html } from 'htm/preact';
import { Icon } from '../icons.js';
import { useApp } from '../../state/app-state.js';

export function FreePortCard({ port, stale }) {
  const app = useApp();
  const watched = app.favorites.includes(port);
  return html`<div class="availability">
    <span class="available-icon"><${Icon} name="check" size=${20} /></span>
    <div class="availability-text">
      <h3>Port <span class="mono">${port}</span> ${stale ? 'was not in the last scan' : 'is available'}</h3>
      <p>${app.inWindow
        ? 'No matching TCP listeners or bound UDP sockets in the latest scan. Availability can change.'
        : 'No service is using this port in the preview workspace.'}</p>
    </div>
    <div class="availability-actions">
      <button type="button" class="button" onClick=${() => app.copy(String(port), 'Port')}><${Icon} name="copy" size=${13} /> Copy port</button>
      <button type="button" class="button primary" onClick=${() => app.toggleFavorite(port)}><${Icon} name="star" size=${13} /> ${watched ? 'Watching' : 'Watch port'}</button>
    </div>
  </div>`;
}
