// The start guard of usage reporting. It runs once when the script loads and starts the reporting
// client only in the browser preview of a build that was given a collection endpoint and a key:
// never inside the desktop window (its bridge is there and its page has its own scheme), never
// with an endpoint that is not https (plain http only to a loopback host, for tests) or that
// carries a user name or password. The embedded bundle is always built without either setting.
import { hasDesktopMarker } from '../host.js';
import { createReportingClient } from './client.js';

export const PROJECT_KEY = 'kelvane';
const LOOPBACK_HOSTS = new Set(['127.0.0.1', '[::1]', 'localhost']);

export const PAGE_PATHS = {
  'Conflict Autopilot': '/conflict-autopilot',
  Projects: '/projects',
  Overview: '/overview',
  Ports: '/ports',
  Processes: '/processes',
  Favorites: '/favorites',
  History: '/history',
  'Check Port': '/check-port',
  Settings: '/settings',
};

/** The build's settings as the client may use them, or a sentence saying why they cannot be. */
export function checkSettings({ endpoint = '', key = '' } = {}) {
  const address = String(endpoint ?? '').trim();
  const token = String(key ?? '').trim();
  if (!address || !token) return { settings: null, problem: 'reporting needs both a collection endpoint and a key' };
  let url;
  try {
    url = new URL(address);
  } catch {
    return { settings: null, problem: `the collection endpoint ${address} is not an absolute URL` };
  }
  if (url.username || url.password) return { settings: null, problem: 'the collection endpoint must not carry a user name or password' };
  const loopback = url.protocol === 'http:' && LOOPBACK_HOSTS.has(url.hostname);
  if (url.protocol !== 'https:' && !loopback) {
    return { settings: null, problem: 'the collection endpoint must be https (plain http only to a loopback host)' };
  }
  return { settings: { endpoint: url.href, key: token }, problem: null };
}

/** Whether this page, with these settings, reports at all (Do Not Track aside). */
export function reportingApplies(settings, global = globalThis) {
  if (hasDesktopMarker(global)) return false;
  const protocol = global.location?.protocol;
  if (protocol !== 'http:' && protocol !== 'https:') return false;
  return checkSettings(settings).settings !== null;
}

/**
 * Starts the client when the guard lets it. Answers the page-change hook and whether reporting
 * is configured here (the preview then discloses it in place of its "no telemetry" texts).
 */
export function startReporting(settings, { global = globalThis, createClient = createReportingClient } = {}) {
  const off = { configured: false, pageChanged: () => {} };
  try {
    if (!reportingApplies(settings, global)) return off;
    const { endpoint, key } = checkSettings(settings).settings;
    let path = PAGE_PATHS.Ports;
    const client = createClient(global);
    client.init({ projectKey: PROJECT_KEY, key, endpoint, respectDoNotTrack: true, getPath: () => path });
    return {
      configured: true,
      pageChanged(name) {
        const next = PAGE_PATHS[name];
        if (!next || next === path) return;
        path = next;
        client.page();
      },
    };
  } catch {
    return off;
  }
}
