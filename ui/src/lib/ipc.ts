/*
 * The page's only road to the native side.
 *
 * Inside the application window the native shell injects, before any page script runs, one object
 * `window.__LIRVEX_IPC__` with two members. Its presence is the test for "inside the application";
 * without it the page is a browser preview and the command functions answer sample values or fail.
 *
 *   invoke(command: string, args: object): Promise<unknown>
 *     Runs the IPC command named `command` with the JSON argument object `args` (keys exactly as the
 *     command functions in commands.ts send them; `{}` for a command without arguments).
 *     Resolves with the command's JSON answer (null for commands that answer nothing).
 *     Rejects with the command's error message as a plain string (not an Error object), unchanged.
 *
 *   listen(event: string, handler: (payload: unknown) => void): () => void
 *     Subscribes to the native event named `event`; each time it fires, `handler` receives the event's
 *     JSON payload itself (not a wrapper object). Returns the function that ends the subscription
 *     (calling it more than once is harmless). Returning a Promise of that function is accepted too.
 *
 * Events the page subscribes to: "desktop-auth-complete", "desktop-auth-error",
 * "desktop-vault-import-complete", "desktop-vault-import-error", "desktop-integrations-connected",
 * "feature-install-progress", "cloud-sync-progress", the updater's progress (lib/updater.ts), and
 * DRAG_DROP_EVENT below, which carries {type: "enter" | "over" | "drop" | "leave", paths?: string[]} for
 * things dragged onto the window (`paths`, the absolute paths of the dragged files and folders, on "enter"
 * and "drop").
 *
 * `get_session` may carry "session_ended": true beside its three keys when the sign-in has ended and can
 * no longer be refreshed; Settings then offers "Sign in again" in place of the cloud buttons.
 */

export interface NativeBridge {
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): (() => void) | Promise<() => void>;
}

declare global {
  interface Window {
    __LIRVEX_IPC__?: NativeBridge;
  }
}

export const DRAG_DROP_EVENT = "lirvex-drag-drop";

function bridge(): NativeBridge | undefined {
  if (typeof window === "undefined") return undefined;
  return window.__LIRVEX_IPC__ ?? undefined;
}

// Read on every call: the native object may appear after this module loaded (never cached).
export function isDesktopApp(): boolean {
  return bridge() != null;
}

export function previewError(command: string): Error {
  return new Error(`Not available in browser preview (${command})`);
}

export async function invokeCommand<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  const b = bridge();
  if (!b) throw previewError(command);
  return (await b.invoke(command, args)) as T;
}

// Subscribes and answers the function that ends the subscription. Ending it before the native side
// has confirmed the subscription still ends it once confirmed.
export function listenEvent(event: string, handler: (payload: unknown) => void): () => void {
  const b = bridge();
  if (!b) return () => {};
  let ended = false;
  let unlisten: (() => void) | null = null;
  const settle = (fn: () => void) => {
    if (ended) fn();
    else unlisten = fn;
  };
  try {
    const answer = b.listen(event, (payload) => {
      if (!ended) handler(payload);
    });
    if (typeof answer === "function") settle(answer);
    else if (answer && typeof (answer as Promise<() => void>).then === "function") {
      (answer as Promise<() => void>).then(settle, (err) => console.error(`listen ${event}:`, err));
    }
  } catch (err) {
    console.error(`listen ${event}:`, err);
  }
  return () => {
    if (ended) return;
    ended = true;
    if (unlisten) unlisten();
  };
}

// The text a screen shows for a failure it reports as is: the message of an Error, else the value as text.
export function failureText(err: unknown): string {
  if (err instanceof Error) return err.message;
  return String(err);
}
