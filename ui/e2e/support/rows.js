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
export function ownRow(page, port) {
  return page.locator(`tbody tr[data-id^="TCP:127.0.0.1:${port}:"]`);
}

/** The own row of `port` once the search holds `:PORT` (the search field may take a while to draw on a loaded machine). */
export async function findRow(page, port) {
  await page.locator('[aria-label="Search ports"]').fill(`:${port}`, { timeout: 60000 });
  return ownRow(page, port);
}
