import { html } from 'htm/preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { dialogStack } from '../logic/dialog-stack.js';
import { Icon } from '../components/icons.js';
import { KeyCap } from '../components/controls.js';
import { ServiceIcon } from '../components/ports/service.js';
import { FreePortCard } from '../components/ports/free-port-card.js';
import { parsePortText } from '../logic/ports.js';
import { entriesOnPort } from '../logic/screens.js';

const COMMON_PORTS = [3000, 5173, 5432, 8080];

export function CheckPortScreen({ monitor, actions }) {
  const [text, setText] = useState('');
  const field = useRef(null);
  // Coming here (the sidebar, the palette, the insight banner) means a port is about to be typed.
  // After the drawing, so that a closing palette has handed focus back first.
  useEffect(() => {
    if (dialogStack.size() === 0) field.current?.focus();
  }, []);
  const port = parsePortText(text);
  const users = port === null ? [] : entriesOnPort(monitor.ports, port);
  return html`<section class="panel check-panel">
    <div class="check-icon"><${Icon} name="search" size=${20} /></div>
    <h2>Is your port free?</h2>
    <p class="muted">Enter a port to see what’s listening. No terminal required.</p>
    <label class="check-input"><span class="mono">:</span>
      <input ref=${field} type="text" inputmode="numeric" aria-label="Port number" placeholder="5173" value=${text}
        onInput=${(event) => setText(event.currentTarget.value)} spellcheck=${false} />
      <${KeyCap}>1–65535<//>
    </label>
    ${text !== '' && port === null ? html`<p class="form-error">Enter a valid port number between 1 and 65535.</p>` : null}
    ${port !== null ? html`<div class="check-results">
      ${users.length === 0
        ? html`<${FreePortCard} port=${port} stale=${monitor.paused} />`
        : users.map((entry) => html`<button type="button" class="check-result" key=${entry.id} onClick=${() => actions.inspect(entry)}>
            <${ServiceIcon} entry=${entry} />
            <span class="overview-name"><strong>${entry.project?.name ?? entry.process}</strong>
              <small class="mono">${entry.address} · PID ${entry.pid ?? 'unavailable'}</small></span>
            <span class="listening"><span class="status-dot"></span>In use</span>
            <${Icon} name="arrowRight" size=${13} />
          </button>`)}
    </div>` : null}
    <div class="section-label">COMMON PORTS</div>
    <div class="check-suggestions">${COMMON_PORTS.map((common) => html`<button type="button" class="button mono" onClick=${() => setText(String(common))}>${common}</button>`)}</div>
  </section>`;
}
