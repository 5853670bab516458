// A text that moves on while the page is otherwise at rest (the scan's time, an uptime) is drawn
// as a new text node each time it changes. WebKitGTK answers a text node changed in place by
// starting its display clock, which then runs for some twenty frames in the window's process and
// the web process, even when nothing else moves; a new node put in place of the old one is drawn
// without it. With a scan every 2 s, that clock was the largest share of the idle window's
// wakeups.
import { Fragment } from 'preact';
import { html } from 'htm/preact';

export function ReplacedText({ text }) {
  return html`<${Fragment} key=${text}>${text}<//>`;
}
