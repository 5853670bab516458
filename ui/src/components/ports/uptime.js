// The uptime text of a start time. It follows one shared clock, so an unchanged row keeps its
// drawing while only this text moves on; the clock wakes only when a shown text is due to change
// (a start more than a minute ago shows whole minutes), so a table of older rows leaves the page
// asleep between scans; a changed text is drawn as a new node (replaced-text.js).
import { html } from 'htm/preact';
import { useEffect, useState } from 'preact/hooks';
import { uptimeText } from '../../logic/ports.js';
import { createUptimeClock } from '../../logic/uptime-clock.js';
import { ReplacedText } from '../replaced-text.js';

const clock = createUptimeClock();

export function Uptime({ startedAt }) {
  const [, setText] = useState(() => uptimeText(startedAt, Date.now() / 1000));
  useEffect(() => (startedAt ? clock.subscribe((now) => setText(uptimeText(startedAt, now)), startedAt) : undefined), [startedAt]);
  return html`<${ReplacedText} text=${uptimeText(startedAt, Date.now() / 1000)} />`;
}
