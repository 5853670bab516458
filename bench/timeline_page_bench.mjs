// The Port Timeline's first page of 100 events beside the Ports page with 100 entries, in headless
// Chromium in the same run, over a sample bridge that answers both at once (what is measured is
// the page, not the backend): for Ports the time from a click on the sidebar until its list is
// painted, for the timeline the time from a click on the History screen's "Port Timeline" tab
// until all 100 event rows are painted (the tab asks for its page when it opens), the median of
// several repeats; and how many event rows are drawn again by 2 s polls that bring no new event
// (none, by a render counter the bench turns on).
//
//   node bench/timeline_page_bench.mjs
//
// Target: the timeline within 2 times the Ports page's time; no event row drawn by an unchanged poll.
import { median, timeToList, unchangedPolls, withSamplePage } from './support/sample-page.mjs';
import { sampleContext, sampleEntry } from '../ui/e2e/support/recovery-bridge.js';

const REPEATS = 9;
const RATIO = 2;
const EVENTS = 100;

const now = Math.floor(Date.now() / 1000);
const project = (i) => ({
  name: `service-${i}`, rootPath: `/home/dev/service-${i}`, displayPath: `~/service-${i}`, projectType: 'node', frameworks: ['vite'],
  repository: { provider: 'github', owner: 'dev', repository: `service-${i}`, remoteUrl: '', webUrl: '' }, gitBranch: 'main', gitDirty: false,
  confidence: 'HIGH', evidence: 'package.json', manifests: [],
});
const entries = Array.from({ length: 100 }, (_, i) => sampleEntry({ port: 20000 + i, pid: 10000 + i, process: `kvfleet-${i}` }));

// Owners on ten ports, each with a launch context (the run-again button) and two ancestors.
const owner = (i) => {
  const port = 3000 + (i % 10);
  const process = sampleEntry({
    port, pid: 40000 + i, process: 'node', serviceName: 'Vite dev server', project: project(i % 10), command: ['node', 'vite', '--port', String(port)],
    cwd: `/home/dev/service-${i % 10}`, executable: '/usr/bin/node', launch: sampleContext(`svc-${i % 10}`, { command: `npm run dev -- --port ${port}` }),
  });
  return {
    process,
    ancestors: [
      { identity: { pid: 30000 + (i % 10), startedAt: now - 9000 }, name: 'npm', command: ['npm', 'run', 'dev'], cwd: process.cwd, parentPid: 2000 },
      { identity: { pid: 2000, startedAt: now - 20000 }, name: 'bash', command: ['bash', '-l'], cwd: '/home/dev', parentPid: 1 },
    ],
  };
};
const TYPES = ['PORT_CLAIMED', 'PROCESS_RESTARTED', 'OWNER_CHANGED', 'PORT_RELEASED'];
const events = Array.from({ length: EVENTS }, (_, k) => {
  const sequence = 500 - k;
  const type = TYPES[k % TYPES.length];
  const seen = owner(k);
  return {
    id: `ev-${sequence}`, sequence, timestamp: now - k * 40, sessionId: k < 60 ? 's2' : 's1', port: seen.process.port, protocol: 'TCP', address: '127.0.0.1',
    eventType: type, process: type === 'PORT_RELEASED' ? null : seen, previousProcess: type === 'PORT_CLAIMED' ? null : owner(k + 10),
    uncertain: false, endpointAvailable: type === 'PORT_RELEASED', correlationId: null,
  };
});
const timeline = {
  events,
  sessions: [
    { id: 's2', startedAt: now - 60 * 40 - 20, lastObserved: now, endedAt: null, reason: 'application started' },
    { id: 's1', startedAt: now - EVENTS * 40 - 100, lastObserved: now - 60 * 40 - 60, endedAt: now - 60 * 40 - 60, reason: 'Kelvane closed' },
  ],
  recurring: [],
  nextCursor: events.at(-1).sequence,
  config: { enabled: true, retentionDays: 30, reclaimWindowSeconds: 600, reclaimThreshold: 3 },
  databaseBytes: 8388608,
  error: null,
  monitoring: true,
};

const ok = await withSamplePage({ entries, commands: [], timeline }, async (page) => {
  const ports = [];
  const history = [];
  for (let i = 0; i < REPEATS; i += 1) {
    ports.push(await timeToList(page, { nav: 'Ports', selector: 'tbody tr[data-id]' }));
    history.push(await timeToList(page, { nav: 'History', tab: 'Port Timeline', selector: '.timeline-event', count: EVENTS }));
  }
  const [p, h] = [median(ports), median(history)];
  const met = h <= p * RATIO;
  console.log(`Ports page, 100 entries            ${p.toFixed(1).padStart(7)} ms (median of ${REPEATS})`);
  console.log(`Port Timeline, first 100 events    ${h.toFixed(1).padStart(7)} ms   target ≤ ${(p * RATIO).toFixed(1)} ms (2 × Ports)   ${met ? 'met' : 'MISSED'}`);

  const { polled, redrawn } = await unchangedPolls(page, { command: 'timeline_query', component: 'timeline-event' });
  const still = redrawn === 0 && polled >= 3;
  console.log(`event rows drawn by ${polled} unchanged polls   ${String(redrawn).padStart(4)}        target 0   ${still ? 'met' : 'MISSED'}`);
  return met && still;
});
process.exit(ok ? 0 : 1);
