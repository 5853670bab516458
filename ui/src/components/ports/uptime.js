// The uptime text of a start time. It follows one shared clock, so an unchanged row keeps its
// drawing while only this text moves on; a tick that leaves the text as it was (a start more
// than a minute ago shows whole minutes) draws nothing.
import { html } from 'htm/preact';
import { useEffect, useState } from 'preact/hooks';
import { uptimeText } from '../../logic/ports.js';

const listeners = new Set();
let timer = null;

function subscribe(listener) {
  listeners.add(listener);
  if (timer === null) {
    timer = setInterval(() => {
      const now = Date.now() / 1000;
      for (const notify of listeners) notify(now);
    }, 1000);
  }
  return () => {
    listeners.delete(listener);
    if (listeners.size === 0) {
      clearInterval(timer);
      timer = null;
    }
  };
}

export function Uptime({ startedAt }) {
  const [, setText] = useState(() => uptimeText(startedAt, Date.now() / 1000));
  useEffect(() => (startedAt ? subscribe((now) => setText(uptimeText(startedAt, now))) : undefined), [startedAt]);
  return html`${uptimeText(startedAt, Date.now() / 1000)}`;
}
