// A stand-in for the window's bridge, installed before the page loads, answering from a fixed
// list of sample entries. Used for the look of the page where no backend runs.
export function fakeBridgeScript() {
  const now = Math.floor(Date.now() / 1000);
  const base = {
    metadataAccess: { cwd: 'available', executable: 'available', command: 'available' }, launch: null, project: null,
    serviceName: null, command: [], executable: null, cwd: null, parentPid: 1, user: 'dev', memory: 52428800, cpu: 0.4,
    system: false, protected: false, restartable: false,
    restartReason: 'The original environment and process supervisor cannot be safely reproduced.', permissionLimited: false,
  };
  const make = (fields) => {
    const entry = { ...base, ...fields };
    entry.id = `${entry.protocol}:${entry.address}:${entry.port}:${entry.pid ?? ''}`;
    return entry;
  };
  const entries = [
    make({ port: 53, protocol: 'UDP', address: '127.0.0.53', pid: null, process: 'Unknown process', system: true, protected: true, permissionLimited: true }),
    make({ port: 631, protocol: 'TCP', address: '::1', pid: 612, process: 'cupsd', user: 'root', system: true, protected: true, startedAt: now - 90061 }),
    make({ port: 3000, protocol: 'TCP', address: '127.0.0.1', pid: 4242, process: 'node', command: ['node', 'node_modules/next/dist/bin/next', 'dev'], startedAt: now - 11520,
      project: { name: 'storefront', rootPath: '/home/dev/storefront', displayPath: '~/storefront', projectType: 'node', frameworks: ['next'], repository: null, gitBranch: 'main', gitDirty: false, confidence: 'HIGH', evidence: 'package.json', manifests: [] },
      serviceName: 'Next.js dev server' }),
    make({ port: 5173, protocol: 'TCP', address: '::1', pid: 5120, process: 'node', command: ['node', 'vite'], startedAt: now - 300 }),
    make({ port: 5432, protocol: 'TCP', address: '127.0.0.1', pid: 901, process: 'postgres', command: ['postgres', '-D', '/var/lib/postgresql'], startedAt: now - 200000 }),
    make({ port: 5353, protocol: 'UDP', address: '0.0.0.0', pid: 733, process: 'avahi-daemon', user: 'avahi', system: true, protected: true, startedAt: now - 200000 }),
    make({ port: 6379, protocol: 'TCP', address: '127.0.0.1', pid: 955, process: 'redis-server', startedAt: now - 7200 }),
    make({ port: 8000, protocol: 'TCP', address: '0.0.0.0', pid: 6001, process: 'python3', command: ['python3', '-m', 'http.server'], startedAt: now - 42 }),
    make({ port: 8080, protocol: 'TCP', address: '192.168.1.20', pid: 7001, process: 'cargo-watch-with-a-rather-long-name', command: ['cargo', 'run'], startedAt: now - 3600, restartable: true }),
  ];
  return `(() => {
    const entries = ${JSON.stringify(entries)};
    window.__KELVANE__ = Object.freeze({
      platform: 'linux',
      invoke(cmd, args) {
        if (cmd === 'scan_ports') return Promise.resolve(JSON.parse(JSON.stringify(entries)));
        if (cmd === 'timeline_monitoring' || cmd === 'open_port') return Promise.resolve(null);
        return Promise.reject('Unknown command: ' + cmd);
      },
      listen() { return () => {}; },
      writeText() { return Promise.resolve(); },
    });
  })();`;
}
