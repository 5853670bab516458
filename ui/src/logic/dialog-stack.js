// The stack of open dialogs: only the topmost one handles Esc, Tab and its backdrop.

export function createDialogStack() {
  const open = [];
  return {
    push(token) {
      open.push(token);
      return () => {
        const index = open.lastIndexOf(token);
        if (index >= 0) open.splice(index, 1);
      };
    },
    isTop: (token) => open.length > 0 && open[open.length - 1] === token,
    size: () => open.length,
  };
}

export const dialogStack = createDialogStack();

const FOCUSABLE = 'button:not([disabled]), input:not([disabled]), textarea:not([disabled]), select:not([disabled]), a[href], [tabindex="0"]';
const FIRST_FOCUS = 'input, textarea, button, [tabindex="0"]';

export function focusableIn(root) {
  return [...root.querySelectorAll(FOCUSABLE)];
}

export function firstFocusIn(root) {
  return root.querySelector(FIRST_FOCUS);
}

/** Where Tab moves inside a dialog: from the last to the first, Shift+Tab from the first to the last. */
export function tabTarget(items, active, backwards) {
  if (items.length === 0) return null;
  const index = items.indexOf(active);
  if (backwards && (index <= 0)) return items[items.length - 1];
  if (!backwards && (index === -1 || index === items.length - 1)) return items[0];
  return null;
}
