// The ports table's row of one port, found by its port cell. The table draws only the rows in
// view, so among many listeners a row is found as a user finds it: `findRow` types `:PORT` into
// the search first, which keeps that port's rows alone.
export function rowFor(page, port) {
  return page.locator('tbody tr[data-id]').filter({ has: page.locator('.port-number', { hasText: new RegExp(`^${port}$`) }) });
}

/**
 * The row of a test's own listener: TCP on 127.0.0.1 (where every test binds). Another process
 * may hold the same port number on ::1 or over UDP, and its row shows the same port cell.
 */
export function ownRow(page, port, pid) {
  const id = `TCP:127.0.0.1:${port}:`;
  return page.locator(pid === undefined ? `tbody tr[data-id^="${id}"]` : `tbody tr[data-id="${id}${pid}"]`);
}

/**
 * The own row of `port` (of `pid`, when given: another listener may take the port once it is
 * free) once the search holds `:PORT` (the search field may take a while to draw on a loaded machine).
 */
export async function findRow(page, port, pid) {
  await page.locator('[aria-label="Search ports"]').fill(`:${port}`, { timeout: 60000 });
  return ownRow(page, port, pid);
}
