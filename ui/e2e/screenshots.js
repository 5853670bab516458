// Page screenshots into the directory given as the first argument: the Ports screen at the
// window's widths, and each screen, dialog and drawer at the default window size.
import { mkdir } from 'node:fs/promises';
import path from 'node:path';
import { launchBrowser } from './support/browser.js';
import { startPage } from './support/page-source.js';
import { startListener } from './support/listener.js';
import { startStaticServer } from './support/static-server.js';
import { recoveryBridgeScript, sampleCommand, sampleContext, sampleEntry } from './support/recovery-bridge.js';
import { sampleAutopilot, sampleConflict } from './support/autopilot-sample.js';

const outDir = path.resolve(process.argv[2] ?? 'build/screenshots');
await mkdir(outDir, { recursive: true });
const source = await startPage();
// Against the real backend, the dialogs are shown for a listener of our own.
const listener = source.bridge ? await startListener() : null;
const shots = [];

function ownRow(page) {
  const rows = page.locator('tbody tr[data-id]');
  if (!listener) return rows.filter({ has: page.locator('.kill-icon:not([disabled])') }).first();
  return rows.filter({ has: page.locator('.port-number', { hasText: new RegExp(`^${listener.port}$`) }) });
}

async function ready(page) {
  await page.waitForFunction(() => {
    const last = document.querySelector('.status-bar-last');
    return last && !last.textContent.includes('Waiting');
  }, null, { timeout: 90000 });
  await page.evaluate(() => document.fonts.ready);
}

async function shoot(page, name) {
  const file = path.join(outDir, `page-${name}.png`);
  await page.screenshot({ path: file });
  shots.push(file);
}

async function navigate(page, label) {
  await page.locator('.nav-item', { hasText: label }).first().click();
}

const scenes = [
  ['settings', async (page) => { await page.keyboard.press('Control+Comma'); await page.waitForSelector('.settings-stack'); }],
  ['help', async (page) => { await page.click('.help-link'); await page.waitForSelector('[role="dialog"]'); }],
  ['drawer', async (page) => { await ownRow(page).click(); await page.waitForSelector('.drawer'); }],
  ['palette', async (page) => { await page.keyboard.press('Control+k'); await page.keyboard.type('find port 5'); }],
  ['context-menu', async (page) => {
    await ownRow(page).click({ button: 'right', position: { x: 300, y: 20 } });
    await page.waitForSelector('.context-menu');
  }],
  ['confirmation', async (page) => {
    await ownRow(page).locator('.kill-icon').click();
    await page.waitForSelector('.confirm-backdrop');
  }],
  ['processes', async (page) => { await navigate(page, 'Processes'); }],
  ['overview', async (page) => { await navigate(page, 'Overview'); }],
  ['check-port', async (page) => { await navigate(page, 'Check a port'); await page.fill('[aria-label="Port number"]', String(listener?.port ?? 5432)); }],
  ['check-port-free', async (page) => { await navigate(page, 'Check a port'); await page.fill('[aria-label="Port number"]', '5999'); }],
];

try {
  for (const width of [1000, 1440, 1600]) {
    const browser = await launchBrowser({ width, height: 940 });
    try {
      const page = await source.open(browser.context);
      await ready(page);
      await shoot(page, `ports-${width}`);
      if (width === 1440) {
        for (const [name, act] of scenes) {
          await page.reload();
          await ready(page);
          await act(page);
          await page.waitForTimeout(150);
          await shoot(page, name);
        }
      }
    } finally {
      await browser.close();
    }
  }
} finally {
  await listener?.stop();
  await source.close();
}

// The recovery screens with recorded commands of a sample bridge (the real backend's history
// starts empty): Run History, a command's details, Favorites and the drawer's launch section.
const sampleServer = await startStaticServer();
try {
  const launch = sampleContext('storefront', {
    command: 'npm run dev', kind: 'shell_command', shell: 'zsh', workingDirectory: '/home/dev/storefront', projectId: '/home/dev/storefront',
    environment: [{ name: 'PORT', value: '3000' }, { name: 'NODE_ENV', value: 'development' }, { name: 'STRIPE_KEY', value: null }],
  });
  const project = { name: 'storefront', rootPath: '/home/dev/storefront', displayPath: '~/storefront', projectType: 'node', frameworks: ['next'], repository: null, gitBranch: 'main', gitDirty: false, confidence: 'HIGH', evidence: 'package.json', manifests: [] };
  const entries = [
    sampleEntry({ port: 3000, pid: 4242, process: 'node', serviceName: 'Next.js dev server', project, launch, restartable: true, restartReason: 'Recorded launch', command: ['node', 'next', 'dev'], cwd: '/home/dev/storefront' }),
    sampleEntry({ port: 5432, pid: 901, process: 'postgres', command: ['postgres', '-D', '/var/lib/postgresql'] }),
  ];
  const commands = [
    sampleCommand('storefront', { port: 3000, state: 'RUNNING', ago: 3600, ctx: launch, pinnedPorts: [3000], runCount: 14 }),
    sampleCommand('api', { port: 8080, ago: 1800, ctx: { command: 'cargo run --bin api', executable: '/home/dev/.cargo/bin/cargo', args: ['run', '--bin', 'api'] } }),
    sampleCommand('docs', { port: 4000, ago: 90000, state: 'FAILED', ctx: { command: 'python3 -m mkdocs serve -a 127.0.0.1:4000', executable: '/usr/bin/python3', args: ['-m', 'mkdocs', 'serve'] } }),
    sampleCommand('worker', { port: 6000, ago: 400000, ctx: { command: 'node worker.js', executable: '/usr/bin/node', args: ['worker.js'], recoverable: false, reason: 'The recorded working directory no longer exists.' } }),
    ...Array.from({ length: 40 }, (_, i) => sampleCommand(`service-${i}`, { port: 7000 + i, ago: 500000 + i * 3600 })),
  ];
  const now = Math.floor(Date.now() / 1000);
  const seen = (entry) => ({ process: entry, ancestors: [{ identity: { pid: 4200, startedAt: now - 7200 }, name: 'zsh', command: ['zsh', '-l'], cwd: '/home/dev/storefront', parentPid: 1 }] });
  const older = { ...entries[0], pid: 4188, startedAt: now - 900 };
  const timelineEvent = (sequence, fields) => ({ id: `ev-${sequence}`, sequence, timestamp: now - 1000 + sequence * 60, sessionId: 's2', port: 3000, protocol: 'TCP', address: '127.0.0.1', eventType: 'PORT_CLAIMED', process: null, previousProcess: null, uncertain: false, endpointAvailable: false, correlationId: null, ...fields });
  const timeline = {
    events: [
      timelineEvent(9, { eventType: 'PROCESS_RESTARTED', process: seen(entries[0]), previousProcess: seen(older), correlationId: 'ev-8' }),
      timelineEvent(8, { eventType: 'PORT_RELEASED', previousProcess: seen(older), endpointAvailable: true }),
      timelineEvent(6, { process: seen(older) }),
      timelineEvent(4, { eventType: 'PORT_RELEASED', previousProcess: seen({ ...older, pid: 4100 }), endpointAvailable: true }),
      timelineEvent(2, { eventType: 'PORT_CLAIMED', process: seen({ ...older, pid: 4100 }), uncertain: true, sessionId: 's1', timestamp: now - 90000 }),
    ],
    sessions: [
      { id: 's2', startedAt: now - 1200, lastObserved: now, endedAt: null, reason: 'application started' },
      { id: 's1', startedAt: now - 90100, lastObserved: now - 86000, endedAt: now - 86000, reason: 'application stopped' },
    ],
    recurring: [{ port: 3000, protocol: 'TCP', address: '127.0.0.1', count: 4, firstAt: now - 500, latestAt: now - 40,
      persistentAncestor: { identity: { pid: 4200, startedAt: now - 7200 }, name: 'zsh', command: ['zsh', '-c', 'while :; do npm run dev; done'], parentPid: 1 },
      process: seen(entries[0]), previousPids: [4100, 4188, 4242] }],
    tree: [
      { identity: { pid: 4200, startedAt: now - 7200 }, name: 'zsh', parentPid: 1, command: ['zsh', '-c', 'while :; do npm run dev; done'] },
      { identity: { pid: 4230, startedAt: now - 60 }, name: 'npm', parentPid: 4200, command: ['npm', 'run', 'dev'] },
      { identity: { pid: 4242, startedAt: now - 58 }, name: 'node', parentPid: 4230, command: ['node', 'next', 'dev'] },
    ],
    nextCursor: null,
    config: { enabled: true, retentionDays: 30, reclaimWindowSeconds: 600, reclaimThreshold: 3 },
    databaseBytes: 3407872,
    error: null,
    monitoring: true,
  };
  const openTimeline = async (page) => {
    await page.locator('tbody tr[data-id]').first().click();
    await page.locator('.drawer button', { hasText: 'View Timeline' }).click();
    await page.waitForSelector('.timeline-event');
  };
  const recoveryScenes = [
    ['timeline', async (page) => { await openTimeline(page); }],
    ['timeline-events', async (page) => {
      await openTimeline(page);
      await page.evaluate(() => document.querySelector('.timeline-events').scrollIntoView());
    }],
    ['timeline-ownership', async (page) => {
      await openTimeline(page);
      await page.locator('[role="tab"]', { hasText: 'Ownership sessions' }).click();
      await page.evaluate(() => document.querySelector('.timeline-events').scrollIntoView());
    }],
    ['timeline-recurring', async (page) => { await openTimeline(page); await page.evaluate(() => document.querySelector('.recurrence-panel').scrollIntoView()); }],
    ['timeline-tree', async (page) => {
      await openTimeline(page);
      await page.locator('.recurrence-panel button', { hasText: 'Inspect Parent / Process Tree' }).click();
      await page.waitForSelector('.tree-dialog');
    }],
    ['settings-port-history', async (page) => { await navigate(page, 'Settings'); await page.waitForSelector('.history-settings .setting-row'); }],
    ['clear-history', async (page) => {
      await navigate(page, 'Settings');
      await page.locator('.history-settings button', { hasText: 'Clear History' }).click();
      await page.waitForSelector('.clear-history-dialog');
    }],
    ['history', async (page) => { await navigate(page, 'History'); await page.waitForSelector('.command-list .command-history-card'); }],
    ['run-details', async (page) => {
      await navigate(page, 'History');
      await page.locator('.command-list .command-history-card', { hasText: 'storefront' }).locator('button', { hasText: 'Details' }).click();
      await page.waitForSelector('.run-details');
    }],
    ['favorites', async (page) => { await navigate(page, 'Favorites'); await page.waitForSelector('.favorite-memory-card'); }],
    ['launch-section', async (page) => {
      await page.locator('tbody tr[data-id]').first().click();
      await page.waitForSelector('.launch-section');
      await page.evaluate(() => document.querySelector('.launch-section').scrollIntoView());
    }],
  ];
  const browser = await launchBrowser({ width: 1440, height: 940 });
  try {
    for (const [name, act] of recoveryScenes) {
      const page = await browser.context.newPage();
      await page.addInitScript(recoveryBridgeScript({ entries, commands, favorites: [3000, 4000, 6000, 8080], timeline }));
      await page.goto(sampleServer.url);
      await ready(page);
      await act(page);
      await page.waitForTimeout(300);
      await shoot(page, name);
      await page.close();
    }
  } finally {
    await browser.close();
  }

  // Conflict Autopilot on a sample snapshot: the page, one card per risk level, the approval
  // dialog, a resolved card, the empty page and the banner on Ports.
  const resolved = sampleConflict(5180, 'LOW', {
    id: 'conflict-resolved', status: 'resolved', recoveryPort: 5181, recoveryAction: 'alternate', retryCommand: ['npm', 'run', 'dev', '--', '--port', '5181'],
    listener: sampleEntry({ port: 5181, pid: 5151, process: 'node' }), output: 'VITE v6.0.0  ready in 312 ms\n  ➜  Local:   http://127.0.0.1:5181/',
    steps: ['Captured npm run dev in /home/dev/storefront.', 'Port 5181 was free.', 'Started the command on port 5181.', 'PID 5151 owns 127.0.0.1:5181.'],
    message: 'The command runs on port 5181; the owner of 5173 was left running.',
  });
  const conflicts = [
    sampleConflict(5173, 'LOW'), sampleConflict(3000, 'MEDIUM'), sampleConflict(5432, 'HIGH'), sampleConflict(22, 'BLOCKED', { alternative: null, alternateReason: 'No free port within 100 above 22.' }), resolved,
  ];
  const autopilotTimeline = { ...timeline, recurring: [{ ...timeline.recurring[0], port: 5173 }] };
  const openAutopilot = async (page) => { await navigate(page, 'Autopilot'); await page.waitForSelector('.conflict-card'); };
  const card = (page, port) => page.locator(`[aria-label="Conflict on port ${port}"]`);
  const autopilotScenes = [
    [sampleAutopilot(conflicts), 'autopilot', openAutopilot],
    ...[['low', 5173], ['medium', 3000], ['high', 5432], ['blocked', 22], ['resolved', 5180]].map(([risk, port]) => [sampleAutopilot(conflicts), `autopilot-card-${risk}`, async (page) => {
      await openAutopilot(page);
      await card(page, port).locator('summary').click();
      // The card alone, without the sticky header and status bar drawn over it.
      await page.addStyleTag({ content: '.app-header, .status-bar { visibility: hidden !important; }' });
      await card(page, port).scrollIntoViewIfNeeded();
      return card(page, port);
    }]),
    [sampleAutopilot(conflicts), 'autopilot-approval', async (page) => {
      await openAutopilot(page);
      await card(page, 5432).locator('button', { hasText: 'Kill & Retry' }).click();
      await page.waitForSelector('.confirm-backdrop');
    }],
    [sampleAutopilot(conflicts), 'autopilot-approval-medium', async (page) => {
      await openAutopilot(page);
      await card(page, 3000).locator('button', { hasText: 'Kill & Retry' }).click();
      await page.waitForSelector('.confirm-backdrop');
    }],
    [sampleAutopilot([], { enabled: false }), 'autopilot-empty', async (page) => { await navigate(page, 'Autopilot'); await page.waitForSelector('.autopilot-empty'); }],
    [sampleAutopilot(conflicts), 'autopilot-banner', async (page) => { await page.waitForSelector('.autopilot-banner'); }],
  ];
  const autopilotBrowser = await launchBrowser({ width: 1440, height: 940 });
  try {
    for (const [autopilot, name, act] of autopilotScenes) {
      const page = await autopilotBrowser.context.newPage();
      await page.addInitScript(recoveryBridgeScript({ entries, commands, timeline: autopilotTimeline, autopilot }));
      await page.goto(sampleServer.url);
      await ready(page);
      const element = await act(page);
      await page.waitForTimeout(300);
      if (element) {
        const file = path.join(outDir, `page-${name}.png`);
        await element.screenshot({ path: file });
        shots.push(file);
      } else {
        await shoot(page, name);
      }
      await page.close();
    }
  } finally {
    await autopilotBrowser.close();
  }
} finally {
  await sampleServer.close();
}
console.log(`page screenshots (${source.kind}):\n${shots.join('\n')}`);
