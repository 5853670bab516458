// One local-storage key as page state: read once at start and validated, written back right
// after the first drawing and after every change. Refused reads give the default, refused
// writes are ignored (the value then lives for this page only).
import { useEffect, useState } from 'preact/hooks';
import { loadValidated, writeStored } from '../logic/storage.js';

export function useStoredState(storage, key, validate) {
  const [value, setValue] = useState(() => loadValidated(storage, key, validate));
  useEffect(() => {
    writeStored(storage, key, JSON.stringify(value));
  }, [storage, key, value]);
  return [value, setValue];
}
