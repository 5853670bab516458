// Texts made from times and platform key hints.

// Making a date formatter costs far more than using one (a list of 100 timeline rows spent most
// of its drawing time there), so each locale and set of options gets one, kept for the page's life.
const formatters = new Map();

/** The Intl.DateTimeFormat for `locale` (undefined: the page's) and `options`, made once. */
export function dateFormatter(locale, options) {
  const key = `${locale ?? ''}|${JSON.stringify(options)}`;
  let formatter = formatters.get(key);
  if (!formatter) {
    formatter = new Intl.DateTimeFormat(locale, options);
    formatters.set(key, formatter);
  }
  return formatter;
}

// What toLocaleString shows by default, on the 24-hour clock every time on the page uses.
const DATE_TIME = { year: 'numeric', month: 'numeric', day: 'numeric', hour: 'numeric', minute: 'numeric', second: 'numeric', hourCycle: 'h23' };

/** A Unix time in seconds as the local date and time, e.g. 12/17/2026, 14:05:09 in en-US. */
export const localDateTime = (seconds, locale) => dateFormatter(locale, DATE_TIME).format(new Date(seconds * 1000));

/** The local time on a 24-hour clock with two digits each, e.g. 14:05:09. */
export function clockText(date, locale = undefined) {
  return dateFormatter(locale, {
    hour: '2-digit',
    minute: '2-digit',
    second: '2-digit',
    hourCycle: 'h23',
  }).format(date);
}

export function isMacPlatform(platform) {
  return /^(mac|macos|darwin)/i.test(String(platform ?? ''));
}

/** The modifier shown in key hints: the command key on macOS, Ctrl elsewhere. */
export function modifierKey(platform) {
  return isMacPlatform(platform) ? '⌘' : 'Ctrl';
}

/** A spaced key hint, "⌘ K" or "Ctrl K". */
export function keyHint(platform, key) {
  return `${modifierKey(platform)} ${key}`;
}

/** A key hint inside a tooltip, "⌘R" on macOS and "Ctrl R" elsewhere. */
export function tooltipHint(platform, key) {
  return isMacPlatform(platform) ? `⌘${key}` : `Ctrl ${key}`;
}
