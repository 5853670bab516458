// Picks the backend once at load: the desktop window when its bridge is present, else the preview.
import { isDesktopWindow } from '../host.js';
import { createIpcBackend } from './ipc.js';
import { createPreviewBackend } from './preview.js';

export function createBackend({ storage = null } = {}) {
  return isDesktopWindow() ? createIpcBackend() : createPreviewBackend({ storage });
}
