// Local storage access that never throws: a refused read gives nothing, a refused write is ignored.

export function readStored(storage, key) {
  try {
    const text = storage ? storage.getItem(key) : null;
    return typeof text === 'string' ? text : null;
  } catch {
    return null;
  }
}

/** Returns true when the write went through. */
export function writeStored(storage, key, text) {
  try {
    if (!storage) return false;
    storage.setItem(key, text);
    return true;
  } catch {
    return false;
  }
}

/** Reads a JSON value and validates it; missing, empty, unparsable or unreadable gives validate(undefined). */
export function loadValidated(storage, key, validate) {
  const text = readStored(storage, key);
  if (text === null || text === '') return validate(undefined);
  try {
    return validate(JSON.parse(text));
  } catch {
    return validate(undefined);
  }
}

export function defaultStorage() {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}
