// Usage reporting of the browser preview: the start guard, scrubbing, the event record, batches,
// back-off, sessions, page views and the beacon, on a fake browser with mocked timers and fetch.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { webcrypto } from 'node:crypto';
import { browserName, createReportingClient, deviceType, operatingSystem, scrub } from '../src/reporting/client.js';
import { checkSettings, startReporting } from '../src/reporting/guard.js';
import { memoryStorage } from './fixtures.js';

const CHROME_LINUX = 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 Safari/537.36';
const ENDPOINT = 'https://collector.example/api/collect';
const START = Date.UTC(2026, 11, 16, 12, 0, 0);

/** A browser as the client sees it; `answers` are the statuses fetch answers in turn (then 200). */
function fakeBrowser({ href = 'http://127.0.0.1:4173/?utm_source=news&ref=x', dnt = null, agent = CHROME_LINUX, local = memoryStorage(), session = memoryStorage(), answers = [], beacon = null, referrer = '' } = {}) {
  const global = new EventTarget();
  const document = new EventTarget();
  Object.assign(document, { referrer, visibilityState: 'visible' });
  const url = new URL(href);
  const sent = [];
  const beacons = [];
  Object.assign(global, {
    location: { href, origin: url.origin, protocol: url.protocol, hostname: url.hostname, search: url.search, pathname: url.pathname },
    navigator: {
      userAgent: agent,
      doNotTrack: dnt,
      sendBeacon: (target, blob) => {
        beacons.push({ target, blob });
        return beacon === null ? false : beacon;
      },
    },
    document,
    screen: { width: 1440, height: 940 },
    localStorage: local,
    sessionStorage: session,
    crypto: webcrypto,
    performance: { getEntriesByType: () => [] },
    Blob,
    AbortController,
    Date,
    setTimeout: (...args) => setTimeout(...args),
    clearTimeout: (id) => clearTimeout(id),
    fetch: async (target, options) => {
      sent.push({ target, options, body: JSON.parse(options.body) });
      return { status: answers.length ? answers.shift() : 200 };
    },
  });
  return { global, document, sent, beacons, local, session };
}

const settle = async () => {
  for (let i = 0; i < 4; i += 1) await new Promise((resolve) => setImmediate(resolve));
};

async function advance(t, ms) {
  t.mock.timers.tick(ms);
  await settle();
}

function client(browser) {
  const reporting = createReportingClient(browser.global);
  let path = '/ports';
  reporting.init({ projectKey: 'kelvane', key: 'test-key', endpoint: ENDPOINT, respectDoNotTrack: true, getPath: () => path });
  return { reporting, go: (next) => { path = next; } };
}

const eventNames = (request) => request.body.events.map((event) => event.event);

test('the start guard', async (t) => {
  const cases = [
    { name: 'an https endpoint and a key', settings: { endpoint: ENDPOINT, key: 'k' }, reports: true },
    { name: 'http to a loopback host', settings: { endpoint: 'http://127.0.0.1:9/api/collect', key: 'k' }, reports: true },
    { name: 'blanks around the settings', settings: { endpoint: `  ${ENDPOINT} `, key: ' k ' }, reports: true },
    { name: 'Do Not Track other than "1"', settings: { endpoint: ENDPOINT, key: 'k' }, dnt: '0', reports: true },
    { name: 'the window marker', settings: { endpoint: ENDPOINT, key: 'k' }, marker: true, reports: false, configured: false },
    { name: 'the window’s own scheme', settings: { endpoint: ENDPOINT, key: 'k' }, href: 'kelvane://app/', reports: false, configured: false },
    { name: 'an empty key', settings: { endpoint: ENDPOINT, key: '  ' }, reports: false, configured: false },
    { name: 'no endpoint', settings: { endpoint: '', key: 'k' }, reports: false, configured: false },
    { name: 'a user name and password', settings: { endpoint: 'https://user:pw@collector.example/api/collect', key: 'k' }, reports: false, configured: false },
    { name: 'ftp', settings: { endpoint: 'ftp://collector.example/api/collect', key: 'k' }, reports: false, configured: false },
    { name: 'http to another host', settings: { endpoint: 'http://collector.example/api/collect', key: 'k' }, reports: false, configured: false },
    { name: 'not a URL', settings: { endpoint: '/api/collect', key: 'k' }, reports: false, configured: false },
    { name: 'Do Not Track "1"', settings: { endpoint: ENDPOINT, key: 'k' }, dnt: '1', reports: false, configured: true },
  ];
  for (const c of cases) {
    await t.test(c.name, async (tt) => {
      tt.mock.timers.enable({ apis: ['setTimeout', 'Date'], now: START });
      const browser = fakeBrowser({ href: c.href, dnt: c.dnt ?? null });
      if (c.marker) browser.global.__KELVANE__ = { platform: 'linux' };
      const reporting = startReporting(c.settings, { global: browser.global });
      assert.equal(reporting.configured, c.configured ?? true);
      await advance(tt, 5000);
      assert.equal(browser.sent.length, c.reports ? 1 : 0);
      const stored = [...browser.local.data.keys(), ...browser.session.data.keys()].filter((key) => key.startsWith('tm_'));
      assert.deepEqual(stored, c.reports ? ['tm_anon_kelvane', 'tm_session_kelvane'] : []);
      if (c.reports) assert.equal(browser.sent[0].target, checkSettings(c.settings).settings.endpoint);
    });
  }
  assert.match(checkSettings({ endpoint: 'ftp://x/', key: 'k' }).problem, /https/);
});

test('scrubbing of properties: keys are scrubbed, values are not', async (t) => {
  const nested = (depth) => (depth === 0 ? 'deep' : { level: nested(depth - 1) });
  const cases = [
    { name: 'an Access-Token key', input: { 'Access-Token': 'abc', kept: 1 }, output: { kept: 1 } },
    { name: 'a credit card key, a sensitive word in a value', input: { 'credit card': '4111', note: 'my password is hunter2' }, output: { note: 'my password is hunter2' } },
    { name: 'keys of any spelling', input: { EMAIL: 'a@b', Pass_Word: 'x', refreshToken: 'x', sessionToken: 'kept' }, output: { sessionToken: 'kept' } },
    { name: '__proto__, constructor and prototype', input: JSON.parse('{"__proto__":{"polluted":true},"constructor":1,"prototype":2,"a":1}'), output: { a: 1 } },
    { name: 'depth 6 becomes null, depth 5 stays', input: { a: nested(5) }, output: { a: { level: { level: { level: { level: { level: null } } } } } } },
    { name: 'a 60-item list', input: { list: Array.from({ length: 60 }, (_, i) => i) }, output: { list: Array.from({ length: 50 }, (_, i) => i) } },
    { name: 'a 3,000-character text', input: { text: 'x'.repeat(3000) }, output: { text: 'x'.repeat(2048) } },
    { name: 'a long key, not-finite numbers, absent values', input: { ['k'.repeat(200)]: Infinity, n: NaN, u: undefined, ok: true }, output: { ['k'.repeat(120)]: null, n: null, u: null, ok: true } },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      assert.deepEqual(scrub(c.input), c.output);
    });
  }
  assert.equal(Object.keys(scrub(Object.fromEntries(Array.from({ length: 60 }, (_, i) => [`k${i}`, i])))).length, 50);
  assert.equal({}.polluted, undefined);
});

test('device, browser and operating system from the user agent', () => {
  const agents = [
    [CHROME_LINUX, 'desktop', 'Chrome', 'Linux'],
    ['Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 Chrome/131.0 Safari/537.36 Edg/131.0', 'desktop', 'Edge', 'Windows'],
    ['Mozilla/5.0 (Macintosh; Intel Mac OS X 14.1; rv:133.0) Gecko/20100101 Firefox/133.0', 'desktop', 'Firefox', 'macOS'],
    ['Mozilla/5.0 (iPad; CPU OS 17_1 like Mac OS X) AppleWebKit/605.1.15 Version/17.1 Mobile/15E148 Safari/604.1', 'tablet', 'Safari', 'iOS'],
    ['Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 Chrome/131.0 Mobile Safari/537.36', 'mobile', 'Chrome', 'Android'],
    ['curl/8.5', 'desktop', 'Other', 'Other'],
  ];
  for (const [agent, device, browser, system] of agents) {
    assert.deepEqual([deviceType(agent), browserName(agent), operatingSystem(agent)], [device, browser, system], agent);
  }
});

test('one batch of {projectKey, key, events}: session start and page view, as text/plain, without credentials', async (t) => {
  t.mock.timers.enable({ apis: ['setTimeout', 'Date'], now: START });
  const browser = fakeBrowser({ referrer: 'https://search.example/results?q=ports#top' });
  client(browser);
  await advance(t, 4999);
  assert.equal(browser.sent.length, 0, 'the first flush waits for the interval');
  await advance(t, 1);
  assert.equal(browser.sent.length, 1);
  const [{ options, body }] = browser.sent;
  assert.deepEqual(Object.keys(body), ['projectKey', 'key', 'events']);
  assert.deepEqual([body.projectKey, body.key], ['kelvane', 'test-key']);
  assert.deepEqual([options.method, options.headers['Content-Type'], options.credentials, options.keepalive], ['POST', 'text/plain;charset=UTF-8', 'omit', true]);
  assert.deepEqual(eventNames(browser.sent[0]), ['session_start', 'page_view']);
  const view = body.events[1];
  assert.deepEqual(Object.keys(view), ['id', 'event', 'sessionId', 'anonymousId', 'timestamp', 'properties', 'path', 'referrer', 'deviceType', 'browser', 'operatingSystem']);
  assert.deepEqual(view.properties, { hostname: '127.0.0.1', screen_width: 1440, screen_height: 940, utm_source: 'news' });
  assert.deepEqual([view.path, view.referrer, view.timestamp], ['/ports', 'https://search.example/results', '2026-12-16T12:00:00.000Z']);
  assert.equal(view.anonymousId, browser.local.data.get('tm_anon_kelvane'));
  assert.deepEqual(JSON.parse(browser.session.data.get('tm_session_kelvane')), { id: view.sessionId, at: START });
  assert.equal('durationMs' in view, false);
});

test('batches of at most 20 events and 55,000 bytes; an event over 16,000 bytes is dropped', async (t) => {
  t.mock.timers.enable({ apis: ['setTimeout', 'Date'], now: START });
  const byCount = fakeBrowser();
  const counted = client(byCount).reporting;
  for (let i = 0; i < 17; i += 1) counted.track('performance', { metric: 'TTFB', value: i }, i);
  await settle();
  assert.equal(byCount.sent.length, 0, '19 queued events wait');
  counted.track('performance', { metric: 'TTFB', value: 17 }, 17);
  await settle();
  assert.equal(byCount.sent.length, 1, 'the 20th flushes at once');
  assert.equal(byCount.sent[0].body.events.length, 20);
  assert.deepEqual(byCount.sent[0].body.events.slice(-1)[0].durationMs, 17);

  const bySize = fakeBrowser();
  const sized = client(bySize).reporting;
  // Texts are cut to 2,048 characters: eight of them make an event over 16,000 bytes, seven one
  // of some 14,700, of which three fit a batch.
  const texts = (count, letter) => Object.fromEntries(Array.from({ length: count }, (_, i) => [`part${i}`, letter.repeat(3000)]));
  sized.track('error', texts(8, 'x'));
  for (let i = 0; i < 4; i += 1) sized.track('error', texts(7, 'y'));
  assert.equal(sized.queued, 6, 'the oversized event never joins the queue');
  await advance(t, 5000);
  assert.deepEqual(eventNames(bySize.sent[0]), ['session_start', 'page_view', 'error', 'error', 'error']);
  await advance(t, 1000);
  assert.deepEqual(eventNames(bySize.sent[1]), ['error'], 'what is left goes a second later');
});

test('back-off after 429 and 503 (2 s, then 4 s); a 400 drops the batch', async (t) => {
  t.mock.timers.enable({ apis: ['setTimeout', 'Date'], now: START });
  const browser = fakeBrowser({ answers: [429, 503, 200] });
  const { reporting } = client(browser);
  await advance(t, 5000);
  await advance(t, 1999);
  assert.equal(browser.sent.length, 1);
  await advance(t, 1);
  assert.equal(browser.sent.length, 2);
  await advance(t, 3999);
  assert.equal(browser.sent.length, 2);
  await advance(t, 1);
  assert.equal(browser.sent.length, 3);
  assert.deepEqual(browser.sent.map(eventNames), [['session_start', 'page_view'], ['session_start', 'page_view'], ['session_start', 'page_view']]);
  assert.equal(reporting.queued, 0);

  const refused = fakeBrowser({ answers: [400] });
  const dropped = client(refused).reporting;
  await advance(t, 5000);
  assert.equal(dropped.queued, 0);
  await advance(t, 60000);
  assert.equal(refused.sent.length, 1, 'a client error is not retried');
});

test('page views follow page changes; Ports to Ports records none', async (t) => {
  t.mock.timers.enable({ apis: ['setTimeout', 'Date'], now: START });
  const browser = fakeBrowser();
  const reporting = startReporting({ endpoint: ENDPOINT, key: 'k' }, { global: browser.global });
  for (const page of ['Ports', 'Not a page', 'Projects', 'Projects', 'Check Port']) reporting.pageChanged(page);
  await advance(t, 5000);
  const views = browser.sent[0].body.events.filter((event) => event.event === 'page_view').map((event) => event.path);
  assert.deepEqual(views, ['/ports', '/projects', '/check-port']);
});

test('sessions: continued within 30 minutes, a new one after; the anonymous id stays', async (t) => {
  t.mock.timers.enable({ apis: ['setTimeout', 'Date'], now: START });
  const cases = [
    { name: 'a page reopened 29 minutes later', at: START - 29 * 60000, continued: true },
    { name: 'a page reopened 31 minutes later', at: START - 31 * 60000, continued: false },
  ];
  for (const c of cases) {
    const browser = fakeBrowser({
      local: memoryStorage({ tm_anon_kelvane: 'anon-1' }),
      session: memoryStorage({ tm_session_kelvane: JSON.stringify({ id: 'session-1', at: c.at }) }),
    });
    client(browser);
    await advance(t, 5000);
    const [first] = browser.sent[0].body.events;
    assert.equal(first.anonymousId, 'anon-1', c.name);
    assert.equal(first.event === 'session_start', !c.continued, c.name);
    assert.equal(first.sessionId === 'session-1', c.continued, c.name);
  }
});

test('hidden: the beacon, else a request; leaving ends the session; a second init leaves one set of listeners', async (t) => {
  t.mock.timers.enable({ apis: ['setTimeout', 'Date'], now: START });
  const accepted = fakeBrowser({ beacon: true });
  const { reporting } = client(accepted);
  reporting.init({ projectKey: 'kelvane', key: 'test-key', endpoint: ENDPOINT, respectDoNotTrack: true, getPath: () => '/ports' });
  accepted.document.visibilityState = 'hidden';
  accepted.document.dispatchEvent(new Event('visibilitychange'));
  await settle();
  assert.equal(accepted.beacons.length, 1);
  assert.equal(accepted.beacons[0].blob.type, 'text/plain;charset=utf-8');
  // The second init emptied the queue and continued the session: its own page view alone.
  assert.deepEqual(JSON.parse(await accepted.beacons[0].blob.text()).events.map((event) => event.event), ['page_view']);
  assert.equal(reporting.queued, 0);
  accepted.global.dispatchEvent(new Event('pagehide'));
  await settle();
  assert.deepEqual(JSON.parse(await accepted.beacons[1].blob.text()).events.map((event) => event.event), ['session_end']);
  assert.equal(accepted.sent.length, 0);

  const refusing = fakeBrowser({ beacon: false });
  client(refusing);
  refusing.document.visibilityState = 'hidden';
  refusing.document.dispatchEvent(new Event('visibilitychange'));
  await settle();
  assert.deepEqual([refusing.beacons.length, refusing.sent.length], [1, 1], 'a refused beacon becomes a request');
});

test('without an endpoint the client posts to /api/collect on its own origin', async (t) => {
  t.mock.timers.enable({ apis: ['setTimeout', 'Date'], now: START });
  const browser = fakeBrowser();
  createReportingClient(browser.global).init({ projectKey: 'kelvane', key: 'k', respectDoNotTrack: true, getPath: () => '/ports' });
  await advance(t, 5000);
  assert.equal(browser.sent[0].target, 'http://127.0.0.1:4173/api/collect');
});

test('script errors and unhandled rejections are reported', async (t) => {
  t.mock.timers.enable({ apis: ['setTimeout', 'Date'], now: START });
  const browser = fakeBrowser();
  client(browser);
  const failure = new TypeError('boom');
  browser.global.dispatchEvent(Object.assign(new Event('error'), { error: failure }));
  browser.global.dispatchEvent(Object.assign(new Event('error'), { error: null }));
  browser.global.dispatchEvent(Object.assign(new Event('unhandledrejection'), { reason: 'plain text' }));
  await advance(t, 5000);
  const errors = browser.sent[0].body.events.filter((event) => event.event === 'error').map((event) => event.properties);
  assert.deepEqual(errors.map((item) => [item.name, item.message]), [['TypeError', 'boom'], ['Error', 'Unhandled promise rejection']]);
  assert.ok(errors[0].stack.length > 0 && errors[0].stack.length <= 2048);
});
