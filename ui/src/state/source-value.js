// One value of a source of state (its `getState()` and `subscribe(listener)`), drawn again only
// when that value changes.
import { useEffect, useState } from 'preact/hooks';

export function useSourceValue(source, pick) {
  const [value, setValue] = useState(() => pick(source.getState()));
  useEffect(() => {
    setValue(pick(source.getState()));
    return source.subscribe((state) => setValue(pick(state)));
  }, [source]);
  return value;
}
