// Pure rules of the process actions: which need a confirmation, their texts and the ports they affect.

export const PROTECTED_REFUSAL = 'This process is protected. Process control is disabled.';
export const LAUNCH_UNKNOWN = 'Original launch command could not be determined.';

export const isRecovery = (action) => action === 'restart' || action === 'relaunch';

export function isControllable(entry) {
  return !entry.protected && entry.pid != null;
}

/** Whether requestAction opens the confirmation (true) or performs at once (false). */
export function needsConfirmation(entry, action, confirmKill) {
  return action !== 'kill' || entry.system === true || confirmKill === true;
}

export function actionVerb(action) {
  return { restart: 'Restart', relaunch: 'Kill & Relaunch', force: 'Force kill', kill: 'Stop' }[action];
}

export function actionText(action) {
  return {
    relaunch: 'Force stops the launch root and its children, then runs the recovery command. Unsaved work may be lost.',
    restart: 'Gracefully stops the launch root and its children, then runs the original command and verifies its ports.',
    force: 'This immediately stops the process without cleanup. Unsaved work may be lost.',
    kill: 'This sends a graceful termination signal. Any services owned by this process will stop.',
  }[action];
}

export function confirmButtonText(action) {
  return isRecovery(action) ? actionVerb(action) : `${actionVerb(action)} process`;
}

/** The ports of the whole list owned by the entry's pid, as ":3000, :3001". */
export function affectedPorts(entries, entry) {
  return entries.filter((other) => other.pid === entry.pid).map((other) => `:${other.port}`).join(', ');
}

/** The toast after a stop signal; in the preview, where nothing is stopped, it says so. */
export function stopToast(action, entry, inWindow) {
  if (!inWindow) return `Preview: ${entry.process} stopped. No real process was affected.`;
  return `${action === 'force' ? 'Force kill' : 'Termination'} signal sent to ${entry.process} (${entry.pid})`;
}

/** The working directory of the context menu: the launch context's, else the entry's. */
export function entryDirectory(entry) {
  return entry.launch?.workingDirectory || entry.cwd || '';
}

export function entryCommandText(entry) {
  return entry.launch?.command || (entry.command ?? []).join(' ');
}

/** Where the context menu is stored for a pointer position. */
export function menuAnchor(x, y, width, height) {
  return { x: Math.max(12, Math.min(x, width - 245)), y: Math.max(12, Math.min(y, height - 452)) };
}

/** Where the drawn menu moves once it knows its own size. */
export function menuPlacement(anchor, menuWidth, menuHeight, width, height) {
  return {
    left: Math.max(8, Math.min(anchor.x, width - menuWidth - 8)),
    top: Math.max(8, Math.min(anchor.y, height - menuHeight - 8)),
  };
}

export function memoryText(bytes) {
  return `${(bytes / 1048576).toFixed(1)} MB`;
}

export function cpuText(share) {
  return `${Number(share).toFixed(1)}%`;
}

/**
 * The line under the drawer's title: the service, then the process, each said once and neither
 * repeating the title (an entry without a project is titled by its process name).
 */
export function drawerSubtitle(entry, kindLabel) {
  const title = entry.project?.name ?? entry.process;
  const service = entry.serviceName && entry.serviceName !== title ? entry.serviceName : kindLabel;
  const parts = [];
  for (const part of [service, entry.process]) {
    if (part && part !== title && !parts.includes(part)) parts.push(part);
  }
  return parts.join(' · ');
}
