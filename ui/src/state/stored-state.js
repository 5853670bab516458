// One local-storage key as page state: read once at start and validated, written back right
// after the first drawing and at once on every change (a change must survive the page being
// reloaded or closed before its next drawing). Refused reads give the default, refused
// writes are ignored (the value then lives for this page only).
import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { loadValidated, writeStored } from '../logic/storage.js';

export function useStoredState(storage, key, validate) {
  const [value, setValue] = useState(() => loadValidated(storage, key, validate));
  const current = useRef(value);
  useEffect(() => {
    writeStored(storage, key, JSON.stringify(current.current));
  }, [storage, key]);
  const update = useCallback(
    (change) => {
      const next = typeof change === 'function' ? change(current.current) : change;
      if (Object.is(next, current.current)) return;
      current.current = next;
      writeStored(storage, key, JSON.stringify(next));
      setValue(next);
    },
    [storage, key],
  );
  return [value, update];
}
