import '@fontsource-variable/geist';
import '@fontsource-variable/geist-mono';
import './styles/app.css';
import './styles/projects.css';
import './styles/recovery.css';
import './styles/timeline.css';
import './styles/autopilot.css';
import { render } from 'preact';
import { html } from 'htm/preact';
import { App } from './app.js';
import { createBackend } from './backend/index.js';
import { defaultStorage } from './logic/storage.js';
import { startReporting } from './reporting/guard.js';

// Usage reporting, set when the page is built: both empty unless a preview build is given a
// collection endpoint and a key. With either empty the guard is never called, and the bundle
// carries no reporting client at all. The start guard runs before the page is first drawn.
/* global __KELVANE_REPORTING_ENDPOINT__, __KELVANE_REPORTING_KEY__ */
const reporting = typeof __KELVANE_REPORTING_ENDPOINT__ === 'string' && __KELVANE_REPORTING_ENDPOINT__ !== ''
  && typeof __KELVANE_REPORTING_KEY__ === 'string' && __KELVANE_REPORTING_KEY__ !== ''
  ? startReporting({ endpoint: __KELVANE_REPORTING_ENDPOINT__, key: __KELVANE_REPORTING_KEY__ })
  : null;

const storage = defaultStorage();
render(html`<${App} backend=${createBackend({ storage })} storage=${storage} reporting=${reporting} />`, document.getElementById('root'));
