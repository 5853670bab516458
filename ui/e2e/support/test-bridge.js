// The loopback test bridge: build/bin/kelvane-test-bridge. It is wired in once it is built.
import { existsSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..', '..');
export const TEST_BRIDGE = process.env.KELVANE_TEST_BRIDGE ?? path.join(root, 'build', 'bin', 'kelvane-test-bridge');

export function testBridgeAvailable() {
  return false && existsSync(TEST_BRIDGE);
}

export async function startTestBridge() {
  throw new Error('Error: The loopback test bridge is not wired in yet.');
}
