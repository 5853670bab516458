// The usage-reporting client of the browser preview: a queue of anonymous events (page views,
// sessions, performance measures, script errors) delivered in small batches to a collection
// endpoint. It never shows anything and never throws: every failure of storage, measurement,
// serialisation or delivery is swallowed, and undelivered events wait in the queue for the next
// try. Everything it needs from the browser comes through `global`, so tests hand in their own.

const QUEUE_LIMIT = 200;
const BATCH_EVENTS = 20;
const BATCH_BYTES = 55000;
const EVENT_BYTES = 16000;
const FLUSH_INTERVAL_MS = 5000;
const SESSION_IDLE_MS = 1800000; // 30 minutes
const REQUEST_TIMEOUT_MS = 8000;
const MEASURE_DELAY_MS = 2000;
const DURATION_CAP_MS = 86400000;
const MAX_DEPTH = 5;
const MAX_MEMBERS = 50;
const MAX_TEXT = 2048;
const MAX_KEY = 120;
const TEXT_PLAIN = 'text/plain;charset=UTF-8';
const UTM = ['utm_source', 'utm_medium', 'utm_campaign', 'utm_content', 'utm_term'];
const normalKey = (key) => String(key).toLowerCase().replace(/[^a-z0-9]/g, '');
// password, passwd, secret, token, access_token, refresh_token, authorization, cookie, email,
// phone, credit_card and ssn, lower-cased and reduced to letters and digits as keys are compared.
const SENSITIVE = /* @__PURE__ */ new Set(['password', 'passwd', 'secret', 'token', 'accesstoken', 'refreshtoken',
  'authorization', 'cookie', 'email', 'phone', 'creditcard', 'ssn']);
const UNSAFE_KEYS = /* @__PURE__ */ new Set(['__proto__', 'constructor', 'prototype']);

/** Properties as they may leave the page: cut, bounded, without sensitive or unsafe keys. */
export function scrub(value, depth = 0) {
  if (depth > MAX_DEPTH) return null;
  if (value === undefined || value === null) return null;
  if (typeof value === 'string') return value.slice(0, MAX_TEXT);
  if (typeof value === 'number') return Number.isFinite(value) ? value : null;
  if (Array.isArray(value)) return value.slice(0, MAX_MEMBERS).map((item) => scrub(item, depth + 1));
  if (typeof value === 'object') {
    const out = {};
    for (const [key, item] of Object.entries(value).slice(0, MAX_MEMBERS)) {
      if (UNSAFE_KEYS.has(key) || SENSITIVE.has(normalKey(key))) continue;
      Object.defineProperty(out, key.slice(0, MAX_KEY), { value: scrub(item, depth + 1), enumerable: true, writable: true, configurable: true });
    }
    return out;
  }
  return value;
}

export function deviceType(agent) {
  if (/iPad|Tablet/i.test(agent)) return 'tablet';
  if (/Mobi|Android/i.test(agent)) return 'mobile';
  return 'desktop';
}

export function browserName(agent) {
  if (/Edg\//.test(agent)) return 'Edge';
  return ['Firefox', 'Chrome', 'Safari'].find((name) => agent.includes(`${name}/`)) ?? 'Other';
}

export function operatingSystem(agent) {
  if (/iPhone|iPad/.test(agent)) return 'iOS';
  for (const [word, name] of [['Android', 'Android'], ['Windows', 'Windows'], ['Mac', 'macOS'], ['Linux', 'Linux']]) {
    if (agent.includes(word)) return name;
  }
  return 'Other';
}

const bytes = (text) => new TextEncoder().encode(text).length;
const quietly = (work) => {
  try {
    return work();
  } catch {
    return undefined;
  }
};

export function createReportingClient(global = globalThis) {
  let config = null;
  let active = false;
  let queue = [];
  let anonymousId = null;
  let sessionId = null;
  let lastAt = 0;
  let sending = false;
  let failures = 0;
  let timer = null;
  let listeners = [];

  const uuid = () => global.crypto.randomUUID();
  const anonKey = () => `tm_anon_${config.projectKey}`;
  const sessionKey = () => `tm_session_${config.projectKey}`;

  function listen(target, type, handler, options) {
    target.addEventListener(type, handler, options);
    listeners.push(() => target.removeEventListener(type, handler, options));
  }

  function schedule(ms) {
    if (timer !== null) return;
    timer = global.setTimeout(() => {
      timer = null;
      flush();
    }, ms);
  }

  function cancelTimer() {
    if (timer !== null) global.clearTimeout(timer);
    timer = null;
  }

  function currentPath() {
    const path = quietly(() => config.getPath?.()) ?? global.location.pathname;
    return quietly(() => new URL(path, global.location.origin).pathname) ?? '/';
  }

  function referrer() {
    const text = global.document?.referrer;
    if (!text) return '';
    return quietly(() => {
      const url = new URL(text);
      return `${url.origin}${url.pathname}`;
    }) ?? '';
  }

  function record(event, properties, duration) {
    const agent = global.navigator?.userAgent ?? '';
    const item = {
      id: uuid(),
      event: String(event).slice(0, MAX_KEY),
      sessionId,
      anonymousId,
      timestamp: new Date(global.Date.now()).toISOString(),
      properties: properties === undefined ? undefined : scrub(properties),
      path: currentPath(),
      referrer: referrer(),
      deviceType: deviceType(agent),
      browser: browserName(agent),
      operatingSystem: operatingSystem(agent),
    };
    const given = duration ?? properties?.durationMs;
    if (typeof given === 'number' && Number.isFinite(given) && given >= 0) item.durationMs = Math.min(given, DURATION_CAP_MS);
    const text = JSON.stringify(item);
    if (bytes(text) > EVENT_BYTES) return;
    queue.push({ id: item.id, text });
    if (queue.length > QUEUE_LIMIT) queue.splice(0, queue.length - QUEUE_LIMIT);
  }

  function track(event, properties, duration) {
    if (!active) return;
    try {
      const at = global.Date.now();
      if (!sessionId || at - lastAt > SESSION_IDLE_MS) {
        sessionId = uuid();
        record('session_start');
      }
      lastAt = at;
      quietly(() => global.sessionStorage.setItem(sessionKey(), JSON.stringify({ id: sessionId, at })));
      record(event, properties, duration);
      if (queue.length >= BATCH_EVENTS) flush();
      else schedule(FLUSH_INTERVAL_MS);
    } catch {
      // Reporting never interrupts the page.
    }
  }

  function batch() {
    const taken = [];
    let size = 0;
    for (const item of queue.slice(0, BATCH_EVENTS)) {
      const length = bytes(item.text);
      if (size + length > BATCH_BYTES) break;
      size += length;
      taken.push(item);
    }
    return taken;
  }

  const drop = (taken) => {
    const ids = new Set(taken.map((item) => item.id));
    queue = queue.filter((item) => !ids.has(item.id));
  };

  const body = (taken) => `{"projectKey":${JSON.stringify(config.projectKey)},"key":${JSON.stringify(config.key)},"events":[${taken.map((item) => item.text).join(',')}]}`;

  async function flush(options) {
    try {
      await deliver(options);
    } catch {
      // Reporting never interrupts the page.
    }
  }

  async function deliver({ beacon = false } = {}) {
    if (!active || sending || queue.length === 0) return;
    cancelTimer();
    const taken = batch();
    if (taken.length === 0) return;
    const text = body(taken);
    if (beacon) {
      const sent = quietly(() => global.navigator.sendBeacon(config.endpoint, new global.Blob([text], { type: TEXT_PLAIN })));
      if (sent === true) {
        drop(taken);
        return;
      }
    }
    sending = true;
    const abort = new global.AbortController();
    const deadline = global.setTimeout(() => abort.abort(), REQUEST_TIMEOUT_MS);
    try {
      const response = await global.fetch(config.endpoint, {
        method: 'POST', headers: { 'Content-Type': TEXT_PLAIN }, body: text, credentials: 'omit', keepalive: true, signal: abort.signal,
      });
      const status = response.status;
      if ((status >= 200 && status < 300) || (status >= 400 && status < 500 && status !== 429)) {
        drop(taken);
        failures = 0;
      } else {
        failures += 1;
      }
    } catch {
      failures += 1;
    } finally {
      global.clearTimeout(deadline);
      sending = false;
    }
    if (active && queue.length > 0) schedule(Math.min(60000, 1000 * 2 ** Math.min(failures, 6)));
  }

  function page() {
    if (!active) return;
    const location = global.location;
    const properties = { hostname: location.hostname, screen_width: global.screen?.width, screen_height: global.screen?.height };
    const query = quietly(() => new URLSearchParams(location.search)) ?? new URLSearchParams();
    for (const name of UTM) if (query.has(name)) properties[name] = query.get(name).slice(0, MAX_KEY);
    track('page_view', properties);
  }

  function error(failure, properties = {}) {
    if (!active || !failure) return;
    track('error', { ...properties, name: failure.name, message: failure.message, stack: String(failure.stack ?? '').slice(0, MAX_TEXT) });
  }

  function measure() {
    if (!active) return;
    const report = (metric, value, id) => track('performance', { metric, value, metric_id: id }, value);
    const id = (metric) => `${metric}-${global.Date.now()}-${Math.floor(Math.random() * 1e9)}`;
    const navigation = quietly(() => global.performance.getEntriesByType('navigation')[0]);
    if (navigation?.responseStart > 0) report('TTFB', navigation.responseStart, id('TTFB'));
    if (navigation?.loadEventEnd > 0) report('page_load', navigation.loadEventEnd, id('page_load'));
    // Largest paint, layout shift and the slowest interaction are final once the page is hidden.
    const seen = { LCP: null, CLS: null, INP: null };
    const observe = (type, take, options = {}) => quietly(() => {
      const observer = new global.PerformanceObserver((list) => list.getEntries().forEach(take));
      observer.observe({ type, buffered: true, ...options });
      listeners.push(() => observer.disconnect());
    });
    observe('largest-contentful-paint', (entry) => { seen.LCP = entry.startTime; });
    observe('layout-shift', (entry) => { if (!entry.hadRecentInput) seen.CLS = (seen.CLS ?? 0) + entry.value; });
    observe('event', (entry) => { if (entry.interactionId) seen.INP = Math.max(seen.INP ?? 0, entry.duration); }, { durationThreshold: 40 });
    listen(global.document, 'visibilitychange', () => {
      if (global.document.visibilityState !== 'hidden') return;
      for (const [metric, value] of Object.entries(seen)) if (value !== null) report(metric, value, id(metric));
      seen.LCP = seen.CLS = seen.INP = null;
    });
  }

  function destroy() {
    active = false;
    cancelTimer();
    for (const remove of listeners) quietly(remove);
    listeners = [];
    queue = [];
  }

  function init(next) {
    destroy();
    try {
      const dnt = global.navigator?.doNotTrack ?? global.doNotTrack;
      if ((next.respectDoNotTrack && dnt === '1') || !next.projectKey || !next.key) return;
      // Without an endpoint the client posts to its own origin's collector path.
      config = { ...next, endpoint: next.endpoint || new URL('/api/collect', global.location.origin).href };
      anonymousId = uuid();
      const stored = quietly(() => global.localStorage.getItem(anonKey()));
      if (typeof stored === 'string' && stored) anonymousId = stored;
      quietly(() => global.localStorage.setItem(anonKey(), anonymousId));
      const session = quietly(() => JSON.parse(global.sessionStorage.getItem(sessionKey())));
      if (session && typeof session.id === 'string' && typeof session.at === 'number') {
        sessionId = session.id;
        lastAt = session.at;
      }
      active = true;
      page();
      const later = global.setTimeout(measure, MEASURE_DELAY_MS);
      listeners.push(() => global.clearTimeout(later));
      listen(global, 'error', (event) => { if (event.error) error(event.error); });
      listen(global, 'unhandledrejection', (event) => {
        error(event.reason instanceof Error ? event.reason : new Error('Unhandled promise rejection'));
      });
      listen(global.document, 'visibilitychange', () => {
        if (global.document.visibilityState === 'hidden') flush({ beacon: true });
      });
      listen(global, 'pagehide', () => {
        track('session_end');
        flush({ beacon: true });
      });
    } catch {
      destroy();
    }
  }

  return {
    init,
    page,
    track,
    flush,
    destroy,
    error,
    get active() {
      return active;
    },
    get queued() {
      return queue.length;
    },
  };
}
