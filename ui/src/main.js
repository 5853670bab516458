import '@fontsource-variable/geist';
import '@fontsource-variable/geist-mono';
import './styles/app.css';
import { render } from 'preact';
import { html } from 'htm/preact';
import { useEffect, useState } from 'preact/hooks';
import { createIpcBackend } from './backend/ipc.js';
import { isDesktopWindow } from './host.js';

function RawScan() {
  const [state, setState] = useState({ text: 'Loading…' });
  useEffect(() => {
    if (!isDesktopWindow()) {
      setState({ text: 'Error: The desktop bridge is not available.' });
      return;
    }
    const backend = createIpcBackend();
    backend
      .call('scan_ports', { recordHistory: true })
      .then((reply) => setState({ text: JSON.stringify(reply, null, 2) }))
      .catch((error) => setState({ text: error.message }));
  }, []);
  return html`<main class="raw"><h1>Ports</h1><pre>${state.text}</pre></main>`;
}

render(html`<${RawScan} />`, document.getElementById('app'));
