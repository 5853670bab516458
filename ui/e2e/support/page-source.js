// Where the page under test comes from: the loopback test bridge when it is built (the real
// set-up step and dispatcher behind the same bridge the window offers), else ui/dist served
// here with a sample bridge, which only shows the page's look.
import { fakeBridgeScript } from './fake-bridge.js';
import { startStaticServer } from './static-server.js';
import { startTestBridge, testBridgeAvailable } from './test-bridge.js';

export async function startPage({ requireBridge = false, env } = {}) {
  if (testBridgeAvailable()) {
    const bridge = await startTestBridge({ env });
    return {
      kind: 'loopback bridge',
      bridge,
      async open(context) {
        await bridge.prepare(context);
        const page = await context.newPage();
        await page.goto(bridge.url);
        return page;
      },
      close: () => bridge.close(),
    };
  }
  if (requireBridge) return null;
  const server = await startStaticServer();
  return {
    kind: 'sample bridge',
    async open(context) {
      const page = await context.newPage();
      await page.addInitScript(fakeBridgeScript());
      await page.goto(server.url);
      return page;
    },
    close: () => server.close(),
  };
}
