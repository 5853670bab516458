// The loopback test bridge, build/bin/kelvane-test-bridge: the application's real set-up step and
// dispatcher behind HTTP on 127.0.0.1, with the window's bridge script over an HTTP transport.
// Each run gets its own data directory; the bridge ends when its standard input closes.
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { chmod, chown, cp, mkdir, mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..', '..');
const buildDir = process.env.KELVANE_BUILD_DIR ?? path.join(root, 'build');
export const SCREENSHOTS = path.join(buildDir, 'screenshots');
export const TEST_BRIDGE = process.env.KELVANE_TEST_BRIDGE ?? path.join(buildDir, 'bin', 'kelvane-test-bridge');

export const KELVANE = process.env.KELVANE_BINARY ?? path.join(buildDir, 'bin', 'kelvane');
// Gives a program uid 65534 and a /tmp of its own (tests/autopilot/run-private-tmp).
export const PRIVATE_TMP_RUNNER = path.join(root, 'tests', 'autopilot', 'run-private-tmp');
const NOBODY = 65534;
const RUNNER_TOOLS = ['/usr/bin/unshare', '/usr/bin/setpriv', '/usr/bin/nsenter'];

export function testBridgeAvailable() {
  return existsSync(TEST_BRIDGE);
}

/** Why the bridge cannot run as uid 65534 with a private /tmp here, or null when it can. */
export function asNobodyUnavailable() {
  if (!testBridgeAvailable()) return 'the loopback test bridge is not built';
  if (process.getuid?.() !== 0) return 'the runner for uid 65534 needs root';
  const missing = [...RUNNER_TOOLS, KELVANE, PRIVATE_TMP_RUNNER].find((file) => !existsSync(file));
  return missing ? `${missing} is missing` : null;
}

/** Why the recovery roads cannot be driven here (a relaunched server may be anyone's, so they run as root), or null. */
export function recoveryRoadsUnavailable() {
  if (!testBridgeAvailable()) return 'the loopback test bridge is not built';
  if (process.getuid?.() !== 0) return 'the recovery roads run as root';
  return null;
}

// A 0755 stage outside /tmp that uid 65534 can reach: the bridge and the product beside their
// resources, and a data directory owned by 65534.
async function stageForNobody() {
  const stage = await mkdtemp('/var/tmp/kelvane-e2e-');
  await chmod(stage, 0o755);
  await mkdir(path.join(stage, 'bin'), { recursive: true });
  await cp(TEST_BRIDGE, path.join(stage, 'bin', 'kelvane-test-bridge'));
  await cp(KELVANE, path.join(stage, 'bin', 'kelvane'));
  await cp(path.join(path.dirname(KELVANE), '..', 'share', 'kelvane'), path.join(stage, 'share', 'kelvane'), { recursive: true });
  const data = path.join(stage, 'data');
  await mkdir(data);
  await chown(data, NOBODY, NOBODY);
  return { stage, data };
}

function firstLine(stream, timeoutMs) {
  return new Promise((resolve, reject) => {
    let text = '';
    const timer = setTimeout(() => reject(new Error('the test bridge printed no address in time')), timeoutMs);
    stream.on('data', function onData(chunk) {
      text += chunk;
      const end = text.indexOf('\n');
      if (end < 0) return;
      clearTimeout(timer);
      stream.off('data', onData);
      resolve(text.slice(0, end));
    });
    stream.on('end', () => reject(new Error('the test bridge ended before printing its address')));
  });
}

// `env` is laid over this process's environment for the bridge (and what it starts). With
// `asNobody` the bridge runs as uid 65534 in a /tmp of its own and serves the capture socket
// where the product's shell wrapper looks for it; `runAsBridgeUser` then runs a program as the
// same user in the same /tmp, as a shell of that user would.
export async function startTestBridge({ env = {}, asNobody = false } = {}) {
  const staged = asNobody ? await stageForNobody() : null;
  const dataHome = staged ? staged.data : await mkdtemp(path.join(tmpdir(), 'kelvane-e2e-data-'));
  const program = staged ? PRIVATE_TMP_RUNNER : TEST_BRIDGE;
  const args = staged ? [path.join(staged.stage, 'bin', 'kelvane-test-bridge'), '--product-capture-base'] : [];
  const child = spawn(program, args, {
    env: { ...process.env, ...env, XDG_DATA_HOME: dataHome },
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  let address;
  try {
    address = JSON.parse(await firstLine(child.stdout, 20000));
  } catch (error) {
    child.kill('SIGKILL');
    await exited;
    await rm(staged?.stage ?? dataHome, { recursive: true, force: true });
    throw error;
  }
  const headers = { 'X-Kelvane-Token': address.token };
  return {
    url: address.url,
    token: address.token,
    dataHome,
    // The runner execs into the bridge, so this is the bridge's own pid.
    pid: child.pid,
    stage: staged?.stage ?? null,
    kelvane: staged ? path.join(staged.stage, 'bin', 'kelvane') : KELVANE,
    /** `argv` as uid 65534 in the bridge's mount namespace (its /tmp), from `cwd`. */
    runAsBridgeUser(argv, { cwd, env: extra = {}, stdio = 'pipe' } = {}) {
      if (!staged) throw new Error('the bridge runs as this user');
      return spawn('/usr/bin/nsenter', ['-t', String(child.pid), '-m', `--wd=${cwd}`,
        '/usr/bin/setpriv', `--reuid=${NOBODY}`, `--regid=${NOBODY}`, '--clear-groups', '--', ...argv], {
        env: { ...process.env, ...env, ...extra, XDG_DATA_HOME: dataHome }, stdio,
      });
    },
    async prepare(context) {
      await context.setExtraHTTPHeaders(headers);
    },
    /** One command posted the way the page's shim posts it; answers the reply envelope. */
    async invoke(cmd, args = {}) {
      const response = await fetch(new URL('/ipc', address.url), {
        method: 'POST', headers: { ...headers, 'Content-Type': 'application/json' }, body: JSON.stringify({ cmd, args }),
      });
      return response.json();
    },
    async clipboard() {
      const response = await fetch(new URL('/__kelvane__/clipboard', address.url), { headers });
      return (await response.json()).text;
    },
    async close() {
      child.stdin.end();
      const timer = setTimeout(() => child.kill('SIGKILL'), 10000);
      await exited;
      clearTimeout(timer);
      await rm(staged?.stage ?? dataHome, { recursive: true, force: true });
    },
  };
}
