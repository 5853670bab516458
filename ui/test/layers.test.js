// The page's layers, lowest first: logic (pure, no DOM, no Preact), host.js, reporting, backend, state,
// components, screens, app.js, main.js. An import goes down or sideways, never up.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const sources = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', 'src');
const LAYERS = ['logic', 'version.js', 'host.js', 'reporting', 'backend', 'state', 'components', 'screens', 'app.js', 'main.js'];
const rank = (name) => {
  const index = LAYERS.indexOf(name.split('/')[0]);
  return LAYERS[index] === 'version.js' ? 0 : index;
};

test('imports go down the layers, and logic needs neither Preact nor the page', () => {
  const files = readdirSync(sources, { recursive: true }).filter((name) => name.endsWith('.js')).map((name) => name.split(path.sep).join('/'));
  for (const name of files) assert.notEqual(rank(name), -1, `${name} sits outside the layers`);
  for (const name of files) {
    const text = readFileSync(path.join(sources, name), 'utf8');
    for (const [, target] of text.matchAll(/^\s*import\s[^'"]*['"]([^'"]+)['"]/gm)) {
      if (!target.startsWith('.')) {
        if (rank(name) === 0) assert.fail(`${name} imports ${target}`);
        continue;
      }
      const resolved = path.posix.normalize(path.posix.join(path.posix.dirname(name), target));
      assert.ok(rank(resolved) <= rank(name), `${name} imports ${resolved}, a layer above it`);
    }
  }
});
