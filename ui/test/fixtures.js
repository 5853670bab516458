// A small port entry builder for the page tests.
export function entry(overrides = {}) {
  const base = {
    metadataAccess: null,
    launch: null,
    project: null,
    serviceName: null,
    port: 5173,
    protocol: 'TCP',
    address: '127.0.0.1',
    pid: 4242,
    process: 'node',
    command: [],
    executable: null,
    cwd: null,
    parentPid: 1,
    user: 'dev',
    startedAt: 1_700_000_000,
    memory: 1024,
    cpu: 0,
    system: false,
    protected: false,
    restartable: false,
    restartReason: 'The original environment and process supervisor cannot be safely reproduced.',
    permissionLimited: false,
  };
  const value = { ...base, ...overrides };
  if (!('id' in overrides)) value.id = `${value.protocol}:${value.address}:${value.port}:${value.pid ?? ''}`;
  return value;
}

export function memoryStorage(initial = {}, { refuseWrites = false, refuseReads = false } = {}) {
  const data = new Map(Object.entries(initial));
  return {
    data,
    getItem(key) {
      if (refuseReads) throw new Error('SecurityError');
      return data.has(key) ? data.get(key) : null;
    },
    setItem(key, value) {
      if (refuseWrites) throw new Error('QuotaExceededError');
      data.set(key, String(value));
    },
    removeItem(key) {
      data.delete(key);
    },
  };
}

/** Timers that move only when the test says so. */
export function manualTimers() {
  let now = 0;
  let next = 1;
  const intervals = new Map();
  return {
    setInterval(fn, ms) { const id = next++; intervals.set(id, { fn, ms, due: now + ms }); return id; },
    clearInterval(id) { intervals.delete(id); },
    setTimeout(fn, ms) { const id = next++; intervals.set(id, { fn, ms, due: now + ms, once: true }); return id; },
    clearTimeout(id) { intervals.delete(id); },
    get active() { return intervals.size; },
    now: () => now,
    advance(ms) {
      const end = now + ms;
      for (;;) {
        let soonest = null;
        for (const [id, timer] of intervals) if (timer.due <= end && (!soonest || timer.due < soonest[1].due)) soonest = [id, timer];
        if (!soonest) break;
        const [id, timer] = soonest;
        now = timer.due;
        if (timer.once) intervals.delete(id);
        else timer.due += timer.ms;
        timer.fn();
      }
      now = end;
    },
  };
}
