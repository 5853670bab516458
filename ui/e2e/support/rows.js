// The ports table's row of one port, found by its port cell.
export function rowFor(page, port) {
  return page.locator('tbody tr[data-id]').filter({ has: page.locator('.port-number', { hasText: new RegExp(`^${port}$`) }) });
}
