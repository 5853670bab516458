// A small set of line icons drawn on a 24-unit grid with the current text colour.
import { html } from 'htm/preact';
import { memo } from 'preact/compat';

const PATHS = {
  search: ['M11 4a7 7 0 1 0 0 14 7 7 0 0 0 0-14z', 'M20 20l-4-4'],
  searchX: ['M11 4a7 7 0 1 0 0 14 7 7 0 0 0 0-14z', 'M20 20l-4-4', 'M9 9l4 4', 'M13 9l-4 4'],
  command: ['M9 6a3 3 0 1 0-3 3h12a3 3 0 1 0-3-3v12a3 3 0 1 0 3-3H6a3 3 0 1 0 3 3z'],
  overview: ['M4 4h7v7H4z', 'M13 4h7v4h-7z', 'M13 10h7v10h-7z', 'M4 13h7v7H4z'],
  ports: ['M12 3v6', 'M8 9h8v4a4 4 0 0 1-8 0z', 'M12 17v4', 'M9 3v3', 'M15 3v3'],
  terminal: ['M4 5h16v14H4z', 'M8 10l3 2-3 2', 'M13 15h3'],
  folder: ['M3 7a2 2 0 0 1 2-2h4l2 2h8a2 2 0 0 1 2 2v8a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z'],
  star: ['M12 3.5l2.6 5.3 5.9.9-4.3 4.1 1 5.8-5.2-2.7-5.2 2.7 1-5.8-4.3-4.1 5.9-.9z'],
  history: ['M4 12a8 8 0 1 0 2.3-5.6', 'M4 4v4h4', 'M12 8v4l3 2'],
  radar: ['M12 12m-8 0a8 8 0 1 0 16 0 8 8 0 1 0-16 0', 'M12 12m-4 0a4 4 0 1 0 8 0 4 4 0 1 0-8 0', 'M12 12l6-6'],
  target: ['M12 12m-8 0a8 8 0 1 0 16 0 8 8 0 1 0-16 0', 'M12 12m-3 0a3 3 0 1 0 6 0 3 3 0 1 0-6 0'],
  settings: ['M12 9a3 3 0 1 0 0 6 3 3 0 0 0 0-6z', 'M19 12a7 7 0 0 0-.1-1.2l2-1.6-2-3.4-2.4 1a7 7 0 0 0-2-1.2L14 3h-4l-.5 2.6a7 7 0 0 0-2 1.2l-2.4-1-2 3.4 2 1.6A7 7 0 0 0 5 12c0 .4 0 .8.1 1.2l-2 1.6 2 3.4 2.4-1a7 7 0 0 0 2 1.2L10 21h4l.5-2.6a7 7 0 0 0 2-1.2l2.4 1 2-3.4-2-1.6c.1-.4.1-.8.1-1.2z'],
  help: ['M12 12m-9 0a9 9 0 1 0 18 0 9 9 0 1 0-18 0', 'M9.5 9.5a2.5 2.5 0 1 1 3.5 2.3c-.7.3-1 .9-1 1.7', 'M12 17h.01'],
  shield: ['M12 3l7 3v5c0 5-3 8.5-7 10-4-1.5-7-5-7-10V6z'],
  refresh: ['M20 11a8 8 0 0 0-14.5-4.5L4 8', 'M4 4v4h4', 'M4 13a8 8 0 0 0 14.5 4.5L20 16', 'M20 20v-4h-4'],
  play: ['M8 5l11 7-11 7z'],
  pause: ['M8 5v14', 'M16 5v14'],
  alert: ['M12 3l9.5 17h-19z', 'M12 10v4', 'M12 17h.01'],
  check: ['M5 12.5l4.5 4.5L19 7.5'],
  checkCircle: ['M12 12m-9 0a9 9 0 1 0 18 0 9 9 0 1 0-18 0', 'M8 12.5l2.8 2.8L16.5 9.5'],
  x: ['M6 6l12 12', 'M18 6L6 18'],
  list: ['M9 6h11', 'M9 12h11', 'M9 18h11', 'M4 6h.01', 'M4 12h.01', 'M4 18h.01'],
  sliders: ['M4 7h10', 'M18 7h2', 'M16 5v4', 'M4 17h4', 'M12 17h8', 'M10 15v4'],
  chevronDown: ['M6 9l6 6 6-6'],
  arrowUp: ['M12 19V5', 'M6 11l6-6 6 6'],
  arrowDown: ['M12 5v14', 'M6 13l6 6 6-6'],
  arrowUpDown: ['M8 4v16', 'M4 8l4-4 4 4', 'M16 20V4', 'M12 16l4 4 4-4'],
  arrowRight: ['M5 12h14', 'M13 6l6 6-6 6'],
  enter: ['M20 5v7a3 3 0 0 1-3 3H5', 'M9 11l-4 4 4 4'],
  external: ['M14 4h6v6', 'M20 4l-9 9', 'M18 14v5a1 1 0 0 1-1 1H5a1 1 0 0 1-1-1V7a1 1 0 0 1 1-1h5'],
  square: ['M6 6h12v12H6z'],
  restart: ['M4 12a8 8 0 1 1 2.3 5.7', 'M4 20v-5h5'],
  more: ['M5 12h.01', 'M12 12h.01', 'M19 12h.01'],
  zap: ['M13 3L5 14h6l-1 7 8-11h-6z'],
  database: ['M12 3c4.4 0 8 1.3 8 3s-3.6 3-8 3-8-1.3-8-3 3.6-3 8-3z', 'M4 6v12c0 1.7 3.6 3 8 3s8-1.3 8-3V6', 'M4 12c0 1.7 3.6 3 8 3s8-1.3 8-3'],
  layers: ['M12 3l9 5-9 5-9-5z', 'M3 13l9 5 9-5', 'M3 17.5l9 5 9-5'],
  leaf: ['M5 19c0-9 6-14 15-14 0 9-5 15-14 15', 'M5 19l7-7'],
  box: ['M12 3l8 4.5v9L12 21l-8-4.5v-9z', 'M4 7.5l8 4.5 8-4.5', 'M12 12v9'],
  hexagon: ['M12 3l8 4.5v9L12 21l-8-4.5v-9z'],
  server: ['M4 4h16v6H4z', 'M4 14h16v6H4z', 'M8 7h.01', 'M8 17h.01'],
  network: ['M12 4v6', 'M9 4h6', 'M5 20v-4h14v4', 'M12 10v6', 'M3 20h4', 'M17 20h4', 'M10 20h4'],
  eye: ['M2 12s3.5-7 10-7 10 7 10 7-3.5 7-10 7S2 12 2 12z', 'M12 9a3 3 0 1 0 0 6 3 3 0 0 0 0-6z'],
  copy: ['M9 9h11v11H9z', 'M5 15H4V4h11v1'],
  lock: ['M6 11h12v9H6z', 'M8 11V8a4 4 0 0 1 8 0v3'],
  home: ['M4 11l8-7 8 7', 'M6 10v10h12V10'],
  dot: ['M12 12h.01'],
  pin: ['M9 4h6l-1 6 3 3H7l3-3z', 'M12 13v7'],
  branch: ['M6 4v10', 'M6 20a2 2 0 1 0 0-4 2 2 0 0 0 0 4z', 'M18 8a2 2 0 1 0 0-4 2 2 0 0 0 0 4z', 'M18 8c0 5-6 4-12 8'],
  chevronRight: ['M9 6l6 6-6 6'],
  xCircle: ['M12 12m-9 0a9 9 0 1 0 18 0 9 9 0 1 0-18 0', 'M9 9l6 6', 'M15 9l-6 6'],
  stopCircle: ['M12 12m-9 0a9 9 0 1 0 18 0 9 9 0 1 0-18 0', 'M9 9h6v6H9z'],
  clock: ['M12 12m-9 0a9 9 0 1 0 18 0 9 9 0 1 0-18 0', 'M12 7v5l3 2'],
  trash: ['M4 7h16', 'M10 11v6', 'M14 11v6', 'M6 7l1 13h10l1-13', 'M9 7V4h6v3'],
  warning: ['M12 3l10 18H2z', 'M12 10v5', 'M12 18h.01'],
};

// An icon draws the same for the same name, size, class and title, so a row patched with another
// entry leaves its icons as they were.
export const Icon = memo(function Icon({ name, size = 16, class: className = '', title }) {
  const paths = PATHS[name] ?? PATHS.dot;
  return html`<svg
    class=${`icon ${className}`.trim()}
    width=${size}
    height=${size}
    viewBox="0 0 24 24"
    fill="none"
    stroke="currentColor"
    stroke-width="1.8"
    stroke-linecap="round"
    stroke-linejoin="round"
    aria-hidden=${title ? undefined : 'true'}
    role=${title ? 'img' : undefined}
    aria-label=${title}
  >${paths.map((d) => html`<path d=${d} />`)}</svg>`;
});

export const ICON_NAMES = Object.keys(PATHS);
