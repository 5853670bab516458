import { html } from 'htm/preact';
import { Icon } from '../icons.js';
import { useApp } from '../../state/app-state.js';
import { tooltipHint } from '../../logic/format.js';

export function Header() {
  const app = useApp();
  return html`<header class="app-header">
    <div class="breadcrumb"><${Icon} name="home" size=${13} /><span>Workspace</span><span class="breadcrumb-slash">/</span><strong>${app.page}</strong></div>
    <div class="header-right">
      <span class="environment"><span class="tiny-dot"></span>${app.inWindow ? 'LOCAL MACHINE' : 'PREVIEW WORKSPACE'}</span>
      <button type="button" class="command-button icon-button" title=${`Command palette (${tooltipHint(app.platform, 'K')})`}
        aria-label=${`Command palette (${tooltipHint(app.platform, 'K')})`} onClick=${() => app.setPalette(true)}>
        <${Icon} name="command" size=${15} />
      </button>
    </div>
  </header>`;
}
