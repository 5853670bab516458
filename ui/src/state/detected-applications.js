// The editors and terminals found on this machine, asked once when the page starts; empty before
// the answer and after a failure (the preview answers with empty lists).
import { useEffect, useState } from 'preact/hooks';

export function useDetectedApplications(backend) {
  const [detected, setDetected] = useState({ editors: [], terminals: [] });
  useEffect(() => {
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
