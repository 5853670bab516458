// What the bridge's timeline remembers of a port. Its scans see every listener on the machine,
// and it keeps who held a port for its reclaim window (ten minutes), so a port the kernel hands
// a test may have been held earlier in the session by another test's server. The test's own
// listener then reclaims the port instead of claiming it, and a recurrence counts that reclaim.
// A test that reads the port's history from its first event starts its listener again on
// another port when this one has such a past.

/** The pids (or 'unknown' for an owner that was not read) other than `own` that the timeline's events on `port` name. */
export async function otherHolders(page, port, own) {
  const answer = await page.evaluate((query) => window.__KELVANE__.invoke('timeline_query', { query }), { port });
  const others = new Set();
  for (const event of answer.events) {
    for (const side of [event.process, event.previousProcess]) {
      if (!side) continue;
      const pid = side.process?.pid ?? 'unknown';
      if (!own.includes(pid)) others.add(pid);
    }
  }
  return [...others];
}

/** Once the timeline has an event on `port` naming `pid` (a scan saw it there). */
export async function timelineHas(page, port, pid) {
  const until = Date.now() + 60000;
  for (;;) {
    const answer = await page.evaluate((query) => window.__KELVANE__.invoke('timeline_query', { query }), { port });
    if (answer.events.some((event) => event.process?.process?.pid === pid)) return;
    if (Date.now() > until) throw new Error(`the timeline never showed PID ${pid} on :${port}`);
    await new Promise((resolve) => setTimeout(resolve, 200));
  }
}

/**
 * `start()` until the port of what it started has no other holder in the timeline, once
 * `seen(started)` has waited for the timeline to show it and answered its own pids. `stop(started)`
 * ends a start on a port with a past. Answers what was started.
 */
export async function startOnPortWithoutPast(page, { start, seen, stop }) {
  for (let attempt = 1; ; attempt += 1) {
    const started = await start();
    const own = await seen(started);
    const others = await otherHolders(page, started.port, own);
    if (others.length === 0) return started;
    await stop(started);
    if (attempt === 5) throw new Error(`five ports in a row had other holders in the timeline (last ${others.join(', ')})`);
  }
}
