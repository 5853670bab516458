// The error banner, the status bar, the footnote and the toast.
import { html } from 'htm/preact';
import { useEffect } from 'preact/hooks';
import { Icon } from '../icons.js';
import { KeyCap } from '../controls.js';
import { ReplacedText } from '../replaced-text.js';
import { useApp } from '../../state/app-state.js';
import { useMonitorValue } from '../../state/monitor-store.js';
import { clockText, keyHint } from '../../logic/format.js';

export const TOAST_MS = 3200;
export const ERROR_TOAST_MS = 7000;

export function ErrorBanner({ monitor }) {
  if (monitor.error === null) return null;
  return html`<div class="error-banner" role="alert">
    <${Icon} name="alert" size=${17} />
    <div class="error-text"><strong>Unable to refresh ports</strong><p>${monitor.error}</p></div>
    <button type="button" class="button" onClick=${() => monitor.refresh()}>Try again</button>
  </div>`;
}

export function statusBarText(monitor) {
  if (monitor.error !== null) return 'Scan error';
  if (monitor.paused) return 'Paused';
  return 'All systems local';
}

export function StatusBar({ monitor }) {
  const app = useApp();
  const lastScan = useMonitorValue(monitor, (state) => state.lastScan);
  const dimmed = monitor.paused || monitor.error !== null;
  return html`<footer class="status-bar">
    <span class=${`status-dot${dimmed ? ' paused' : ''}`}></span><span>${statusBarText(monitor)}</span>
    <span class="status-bar-divider"></span>
    <span class="mono">${monitor.ports.length} active ports</span>
    <span class="status-bar-last"><span class="status-bar-time"><${ReplacedText} text=${lastScan ? `Last scan ${clockText(lastScan)}` : 'Waiting for first scan'} /></span></span>
    <span class="status-bar-divider"></span>
    <button type="button" class="text-button status-palette" onClick=${() => app.setPalette(true)}>
      <${KeyCap}>${keyHint(app.platform, 'K')}<//> Command palette
    </button>
  </footer>`;
}

export function Footnote() {
  const app = useApp();
  return html`<div class="workspace-footnote">
    <${Icon} name="shield" size=${13} />
    <span>${app.inWindow ? 'Everything happens on your machine.' : 'Interactive preview · Sample data. Desktop app monitors your real ports.'}</span>
    <button type="button" class="text-button" onClick=${() => app.setHelp(true)}>Learn more</button>
  </div>`;
}

export function Toast() {
  const { toast, setToast } = useApp();
  useEffect(() => {
    if (!toast) return undefined;
    const timer = setTimeout(() => setToast((current) => (current === toast ? null : current)), toast.error ? ERROR_TOAST_MS : TOAST_MS);
    return () => clearTimeout(timer);
  }, [toast]);
  if (!toast) return null;
  return html`<div class=${`toast${toast.error ? ' toast-error' : ''}`} role=${toast.error ? 'alert' : 'status'}>
    <${Icon} name=${toast.error ? 'alert' : 'check'} size=${15} />
    <span class="toast-message">${toast.message}</span>
    <button type="button" class="icon-button" aria-label="Dismiss notification" onClick=${() => setToast(null)}><${Icon} name="x" size=${13} /></button>
  </div>`;
}
