// Starting recorded commands again from Run History, Favorites and the palette: the review rule
// first (a command outside the standard adapters opens the command confirmation), then
// recovery_run_again, its message as a toast and a refresh of what the screen shows. A command
// already starting is not started twice; each command keeps its own busy mark and its last
// feedback text. The backend stays the gate: when it still answers "Confirmation required: …"
// the confirmation opens instead of an error.
import { useCallback, useMemo, useRef, useState } from 'preact/hooks';
import { asksConfirmation, needsReview } from '../logic/recovery.js';
import { errorText } from '../logic/errors.js';

export const STARTING = 'Starting…';

/** `after()` refreshes what the screen shows once a command has started (and is waited for). */
export function useCommandRuns({ recovery, app, after }) {
  const [busy, setBusy] = useState(() => new Set());
  const [feedback, setFeedback] = useState(() => new Map());
  const running = useRef(new Set());
  const latest = useRef(null);
  latest.current = { recovery, app, after };

  const say = useCallback((id, text) => setFeedback((current) => {
    if (current.get(id) === text) return current;
    const next = new Map(current);
    if (text === null) next.delete(id);
    else next.set(id, text);
    return next;
  }), []);
  const mark = useCallback((id, on) => setBusy((current) => {
    const next = new Set(current);
    if (on) next.add(id);
    else next.delete(id);
    return next;
  }), []);

  const start = useCallback(async function start(command, confirmed = false) {
    const { recovery: client, app: shell } = latest.current;
    const context = command.launchContext;
    const ask = () => shell.setCommandConfirmation({ command, confirm: () => start(command, true) });
    if (!confirmed && needsReview(context)) {
      ask();
      return;
    }
    if (running.current.has(context.id)) return;
    running.current.add(context.id);
    mark(context.id, true);
    say(context.id, STARTING);
    try {
      const status = await client.runAgain(context.id, confirmed);
      const message = status?.message ?? '';
      say(context.id, message);
      shell.notify(message);
      await latest.current.after();
    } catch (error) {
      const text = errorText(error);
      if (!confirmed && asksConfirmation(text)) {
        say(context.id, null);
        ask();
      } else {
        say(context.id, text);
        shell.notify(text, true);
      }
    } finally {
      running.current.delete(context.id);
      mark(context.id, false);
    }
  }, [mark, say]);

  return useMemo(() => ({ busy, feedback, start }), [busy, feedback, start]);
}
