// The set-up most page tests share: the page through the loopback bridge, one Chromium window
// and one test listener (unless `listener` is false), started before the file's tests and stopped
// after them. Register it at the top of a test file; its fields are filled once `before` has run.
import { after, before } from 'node:test';
import { launchBrowser } from './browser.js';
import { startPage } from './page-source.js';
import { startListener } from './listener.js';
import { testBridgeAvailable } from './test-bridge.js';

export const bridgeSkip = !testBridgeAvailable() && 'the loopback test bridge is not built';

export function bridgeSession({ width = 1440, height = 940, listener = true } = {}) {
  const session = { source: null, browser: null, listener: null };
  before(async () => {
    if (bridgeSkip) return;
    session.source = await startPage({ requireBridge: true });
    session.browser = await launchBrowser({ width, height });
    if (listener) session.listener = await startListener();
  });
  after(async () => {
    await session.listener?.stop();
    await session.browser?.close();
    await session.source?.close();
  });
  return session;
}
