// Keeps the keyboard inside an open dialog: focus moves in when it opens, Tab cycles within it, Escape calls the
// dialog's own handler, and focus goes back to whatever held it before once the dialog closes.
//
// The keys are heard on the document, not on the dialog: a web view may move focus to the page body (WebKitGTK
// blurs a button the moment it is disabled), and keys pressed there must still reach the dialog. Focus that falls
// out of the dialog that way is brought back to its card.

import { useEffect, useRef, type RefObject } from "react";

const FOCUSABLE =
  'button:not([disabled]), [href], input:not([disabled]), select:not([disabled]), textarea:not([disabled]), summary, [tabindex]:not([tabindex="-1"])';

// Open dialogs, innermost last: only that one hears the keys.
const stack: object[] = [];

export function focusableIn(root: HTMLElement): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(FOCUSABLE)].filter((el) => !el.closest("[inert]"));
}

// The next element for Tab (or Shift+Tab) inside `root`; `root` itself when it holds nothing focusable.
export function nextFocus(root: HTMLElement, backwards: boolean): HTMLElement {
  const items = focusableIn(root);
  if (items.length === 0) return root;
  const at = items.indexOf(document.activeElement as HTMLElement);
  if (at < 0) return backwards ? items[items.length - 1] : items[0];
  return items[(at + (backwards ? -1 : 1) + items.length) % items.length];
}

// WebKitGTK sends Shift+Tab as key "Unidentified" with code "Tab" (the ISO_Left_Tab keysym).
export function isTabKey(e: Pick<KeyboardEvent, "key" | "code">): boolean {
  return e.key === "Tab" || (e.key === "Unidentified" && e.code === "Tab");
}

export interface ModalFocusOptions {
  // Escape; absent, Escape does nothing.
  onEscape?: () => void;
  // What gets focus when the dialog opens; absent, the card itself (give it tabIndex -1).
  initial?: RefObject<HTMLElement | null>;
}

export function useModalFocus<T extends HTMLElement = HTMLDivElement>(open: boolean, options: ModalFocusOptions = {}) {
  const card = useRef<T>(null);
  const latest = useRef(options);
  latest.current = options;

  useEffect(() => {
    if (!open) return;
    const token = {};
    stack.push(token);
    const opener = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    (latest.current.initial?.current ?? card.current)?.focus();

    const onKey = (e: KeyboardEvent) => {
      if (stack[stack.length - 1] !== token || !card.current) return;
      if (isTabKey(e)) {
        e.preventDefault();
        nextFocus(card.current, e.shiftKey).focus();
      } else if (e.key === "Escape" && latest.current.onEscape) {
        e.preventDefault();
        latest.current.onEscape();
      }
    };
    // Runs after the blur has settled: focus that left for the body (not for another element) comes back.
    const onFocusOut = () => {
      queueMicrotask(() => {
        const el = card.current;
        if (!el || !el.isConnected) return;
        const now = document.activeElement;
        if (now === null || now === document.body || now === document.documentElement) el.focus();
      });
    };
    document.addEventListener("keydown", onKey, true);
    const el = card.current;
    el?.addEventListener("focusout", onFocusOut);
    return () => {
      document.removeEventListener("keydown", onKey, true);
      el?.removeEventListener("focusout", onFocusOut);
      const i = stack.indexOf(token);
      if (i >= 0) stack.splice(i, 1);
      if (opener?.isConnected) opener.focus();
    };
  }, [open]);

  return card;
}
