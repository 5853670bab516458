// Run History with 500 recorded commands beside the Ports page with 500 entries, in headless
// Chromium in the same run, over a sample bridge that answers both at once (what is measured is
// the page, not the backend): the time from a click on the sidebar until the page's list is
// painted, the median of several repeats, for History and for Ports; and how many command cards
// are drawn again by polls that change nothing (none, by a render counter the bench turns on).
//
//   node bench/history_page_bench.mjs [--compare]
//
// Target: History within 1.5 times the Ports page's time; no card drawn by an unchanged poll.
import { median, timeToList, unchangedPolls, withSamplePage } from './support/sample-page.mjs';
import { sampleCommand, sampleEntry } from '../ui/e2e/support/recovery-bridge.js';

const REPEATS = 9;
const RATIO = 1.5;

const entries = Array.from({ length: 500 }, (_, i) => sampleEntry({ port: 20000 + i, pid: 10000 + Math.floor(i / 5), process: `kvfleet-${Math.floor(i / 5)}` }));
const commands = Array.from({ length: 500 }, (_, i) => sampleCommand(`cmd-${i}`, { port: 20000 + i, ago: 600 + i }));

const ok = await withSamplePage({ entries, commands }, async (page) => {
  const ports = [];
  const history = [];
  for (let i = 0; i < REPEATS; i += 1) {
    ports.push(await timeToList(page, { nav: 'Ports', selector: 'tbody tr[data-id]' }));
    history.push(await timeToList(page, { nav: 'History', selector: '.command-list .command-history-card' }));
  }
  const [p, h] = [median(ports), median(history)];
  const met = h <= p * RATIO;
  console.log(`Ports page, 500 entries        ${p.toFixed(1).padStart(7)} ms (median of ${REPEATS})`);
  console.log(`Run History, 500 commands      ${h.toFixed(1).padStart(7)} ms   target ≤ ${(p * RATIO).toFixed(1)} ms (1.5 × Ports)   ${met ? 'met' : 'MISSED'}`);

  const { polled, redrawn } = await unchangedPolls(page, { command: 'recovery_history', component: 'command-card' });
  const still = redrawn === 0 && polled >= 2;
  console.log(`cards drawn by ${polled} unchanged polls      ${String(redrawn).padStart(4)}        target 0   ${still ? 'met' : 'MISSED'}`);
  return met && still;
});
process.exit(ok ? 0 : 1);
