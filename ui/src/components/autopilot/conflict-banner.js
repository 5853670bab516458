// The conflict banner above every page but Conflict Autopilot: the first conflict that still
// needs the user, how many do, and the way to the Autopilot page.
import { html } from 'htm/preact';
import { Icon } from '../icons.js';
import { useApp } from '../../state/app-state.js';
import { bannerView } from '../../logic/autopilot.js';

export function ConflictBanner({ autopilot }) {
  const app = useApp();
  const view = bannerView(autopilot.snapshot);
  if (!view) return null;
  return html`<div class="autopilot-banner" role="status">
    <${Icon} name="warning" size=${17} />
    <div class="autopilot-banner-text"><strong>${view.heading}</strong><p>${view.detail}</p></div>
    <button type="button" class="button" onClick=${() => app.navigate('Conflict Autopilot')}>
      Review conflict <${Icon} name="chevronRight" size=${12} />
    </button>
  </div>`;
}
