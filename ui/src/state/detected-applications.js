// The editors and terminals found on this machine, asked once when the page starts inside the
// window; empty before the answer, after a failure and in the preview.
import { useEffect, useState } from 'preact/hooks';

export function useDetectedApplications(backend) {
  const [detected, setDetected] = useState({ editors: [], terminals: [] });
  useEffect(() => {
    if (backend.kind !== 'window') return undefined;
    let live = true;
    backend.projectApplications().then(
      (answer) => {
        if (!live || !answer) return;
        const ids = (list) => (Array.isArray(list) ? list.map((item) => (typeof item === 'string' ? item : item?.id)).filter((id) => typeof id === 'string') : []);
        setDetected({ editors: ids(answer.editors), terminals: ids(answer.terminals) });
      },
      () => {},
    );
    return () => { live = false; };
  }, [backend]);
  return detected;
}
