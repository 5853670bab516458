// The pieces of a details list: a term with its value, and the small copy button beside a value.
import { html } from 'htm/preact';
import { Icon } from './icons.js';

export function Pair({ term, children }) {
  return html`<div class="detail-pair"><dt>${term}</dt><dd>${children}</dd></div>`;
}

export function CopyButton({ title, onClick }) {
  return html`<button type="button" class="icon-button" title=${title} aria-label=${title} onClick=${onClick}><${Icon} name="copy" size=${12} /></button>`;
}
