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

const storage = defaultStorage();
render(html`<${App} backend=${createBackend({ storage })} storage=${storage} />`, document.getElementById('root'));
