import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  DEFAULT_SETTINGS, editorOptions, terminalOptions, toggleFavoriteList, validateFavorites, validateSettings, intervalLabel,
} from '../src/logic/settings.js';
import { loadValidated } from '../src/logic/storage.js';
import { memoryStorage } from './fixtures.js';

test('stored settings keep only valid keys, each tested on its own', () => {
  const cases = [
    [{ refreshInterval: 3 }, { refreshInterval: 2 }],
    [{ refreshInterval: '5' }, { refreshInterval: 2 }],
    [{ refreshInterval: 10 }, { refreshInterval: 10 }],
    [{ protocol: 'HTTPS' }, { protocol: 'http' }],
    [{ protocol: 'https' }, { protocol: 'https' }],
    [{ theme: 'system' }, { theme: 'Dark' }],
    [{ theme: 'System' }, { theme: 'System' }],
    [{ preferredTerminal: 'konsole' }, { preferredTerminal: 'auto' }],
    [{ preferredTerminal: 'ghostty', preferredEditor: 'zed' }, { preferredTerminal: 'ghostty', preferredEditor: 'zed' }],
    [{ showSystem: 'false', confirmKill: false }, { showSystem: true, confirmKill: false }],
    [{ retention: 1000, keepHistory: false }, { retention: 1000, keepHistory: false }],
    [{ retention: 250 }, { retention: 500 }],
  ];
  for (const [stored, expected] of cases) {
    assert.deepEqual(validateSettings(stored), { ...DEFAULT_SETTINGS, ...expected }, JSON.stringify(stored));
  }
});

test('settings that are not an object load as defaults; unknown keys are dropped', () => {
  for (const stored of [null, [], 5, 'text', undefined]) assert.deepEqual(validateSettings(stored), DEFAULT_SETTINGS);
  assert.ok(!('extra' in validateSettings({ extra: 1 })));
});

test('a long custom editor is cut to 4,096 characters on load', () => {
  assert.equal(validateSettings({ customEditor: 'x'.repeat(5000) }).customEditor.length, 4096);
  assert.equal(validateSettings({ customEditor: 7 }).customEditor, '');
});

test('stored favorites: whole ports, first occurrence, ascending', () => {
  const cases = [
    [[8080, 3000, 8080, 0, 70000, 3.5, '443'], [3000, 8080]],
    [[], []],
    [null, [3000, 5173, 5432]],
    [{ 0: 1 }, [3000, 5173, 5432]],
    [[65535, 1], [1, 65535]],
  ];
  for (const [stored, expected] of cases) assert.deepEqual(validateFavorites(stored), expected, JSON.stringify(stored));
  const many = Array.from({ length: 1500 }, (_, i) => 1500 - i);
  const loaded = validateFavorites(many);
  assert.equal(loaded.length, 1000);
  assert.equal(loaded[0], 501);
});

test('loading from storage: unparsable, empty, unreadable give defaults', () => {
  const cases = [
    [memoryStorage({ 'kv-settings': 'not json' }), DEFAULT_SETTINGS],
    [memoryStorage({ 'kv-settings': '' }), DEFAULT_SETTINGS],
    [memoryStorage({}, { refuseReads: true }), DEFAULT_SETTINGS],
    [memoryStorage({ 'kv-settings': '{"refreshInterval":5}' }), { ...DEFAULT_SETTINGS, refreshInterval: 5 }],
  ];
  for (const [storage, expected] of cases) assert.deepEqual(loadValidated(storage, 'kv-settings', validateSettings), expected);
});

test('toggling a watched port keeps ascending order', () => {
  assert.deepEqual(toggleFavoriteList([3000, 8080], 5173), [3000, 5173, 8080]);
  assert.deepEqual(toggleFavoriteList([3000, 5173, 8080], 5173), [3000, 8080]);
});

test('editor and terminal options', () => {
  const editors = editorOptions(['vscode']);
  assert.equal(editors[0].label, 'Auto detect');
  assert.equal(editors.find((o) => o.value === 'vscode').label, 'VS Code · detected');
  assert.equal(editors.find((o) => o.value === 'zed').label, 'Zed');
  assert.equal(editorOptions([]).length, 10);

  const labels = (options) => options.map((o) => o.label);
  assert.deepEqual(labels(terminalOptions(['terminal', 'iterm'], 'warp')), ['System default', 'Terminal', 'iTerm2', 'Warp']);
  assert.equal(terminalOptions([], 'warp').length, 8);
  assert.equal(intervalLabel(1), '1 second');
  assert.equal(intervalLabel(10), '10 seconds');
});
