// The one dialog wrapper: focus moves in on open and back on close; while it is the topmost open
// dialog it takes Esc (closing it), keeps Tab inside and closes on a press on its backdrop. It
// registers in a layout effect so Esc works from the first frame the dialog is visible.
import { html } from 'htm/preact';
import { useLayoutEffect, useRef } from 'preact/hooks';
import { dialogStack, firstFocusIn, focusableIn, tabTarget } from '../logic/dialog-stack.js';

export function Modal({ label, onClose, backdropClass = 'modal-backdrop', class: className = 'modal', children }) {
  const dialogRef = useRef(null);
  const closeRef = useRef(onClose);
  closeRef.current = onClose;

  useLayoutEffect(() => {
    const token = {};
    const release = dialogStack.push(token);
    const previous = document.activeElement;
    const dialog = dialogRef.current;
    const first = dialog && firstFocusIn(dialog);
    if (first) first.focus();

    function onKey(event) {
      if (!dialogStack.isTop(token)) return;
      if (event.key === 'Escape') {
        event.stopPropagation();
        event.preventDefault();
        closeRef.current?.();
      } else if (event.key === 'Tab' && dialogRef.current) {
        const target = tabTarget(focusableIn(dialogRef.current), document.activeElement, event.shiftKey);
        if (target) {
          event.preventDefault();
          target.focus();
        } else if (focusableIn(dialogRef.current).length === 0) {
          event.preventDefault();
        }
      }
    }
    document.addEventListener('keydown', onKey, true);
    dialog.__dialogToken = token;
    return () => {
      document.removeEventListener('keydown', onKey, true);
      release();
      if (previous && typeof previous.focus === 'function' && previous.isConnected) previous.focus();
    };
  }, []);

  function onBackdrop(event) {
    if (event.target !== event.currentTarget) return;
    if (!dialogStack.isTop(dialogRef.current?.__dialogToken)) return;
    closeRef.current?.();
  }

  return html`<div class=${backdropClass} onMouseDown=${onBackdrop}>
    <div class=${className} role="dialog" aria-modal="true" aria-label=${label} ref=${dialogRef}>${children}</div>
  </div>`;
}
