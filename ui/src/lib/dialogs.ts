// The window's own questions and notices, drawn in the page by DialogHost (the web view's blocking alert and
// confirm carry the page's address as their title and look foreign to the desktop).

import { useSyncExternalStore } from "react";

export interface DialogRequest {
  kind: "confirm" | "alert";
  message: string;
  confirmLabel: string;
  cancelLabel: string;
  resolve: (answer: boolean) => void;
}

let queue: DialogRequest[] = [];
const listeners = new Set<() => void>();

function changed() {
  for (const l of listeners) l();
}

function ask(request: Omit<DialogRequest, "resolve">): Promise<boolean> {
  return new Promise((resolve) => {
    queue = [...queue, { ...request, resolve }];
    changed();
  });
}

// Resolves true when the person confirms, false when they cancel or press Escape.
export function askConfirm(message: string, confirmLabel = "OK", cancelLabel = "Cancel"): Promise<boolean> {
  return ask({ kind: "confirm", message, confirmLabel, cancelLabel });
}

// Resolves once the notice is dismissed.
export async function showAlert(message: string): Promise<void> {
  await ask({ kind: "alert", message, confirmLabel: "OK", cancelLabel: "" });
}

// The request on show answers and leaves; the next one, if any, follows.
export function answerDialog(answer: boolean): void {
  const [first, ...rest] = queue;
  if (!first) return;
  queue = rest;
  changed();
  first.resolve(answer);
}

export function useDialogRequest(): DialogRequest | null {
  return useSyncExternalStore(
    (fn) => {
      listeners.add(fn);
      return () => listeners.delete(fn);
    },
    () => queue[0] ?? null,
  );
}

// For tests: forget every open request (each resolves as cancelled).
export function resetDialogs(): void {
  const open = queue;
  queue = [];
  changed();
  for (const r of open) r.resolve(false);
}
