// Loaded on demand by the Upload screen, inside the application only: things dragged onto the window.
// The native side reports them as DRAG_DROP_EVENT (see ipc.ts) with the dragged items' absolute paths,
// which the page itself cannot learn from a browser drop.

import { DRAG_DROP_EVENT, listenEvent } from "./ipc";

export interface DragDropEvent {
  type: "enter" | "over" | "drop" | "leave";
  paths: string[];
}

function normalise(payload: unknown): DragDropEvent | null {
  if (!payload || typeof payload !== "object") return null;
  const p = payload as { type?: unknown; paths?: unknown };
  if (p.type !== "enter" && p.type !== "over" && p.type !== "drop" && p.type !== "leave") return null;
  const paths = Array.isArray(p.paths) ? p.paths.filter((x): x is string => typeof x === "string") : [];
  return { type: p.type, paths };
}

// Keeps the web view from opening a dropped file as a page while the screen listens for drops.
function swallow(e: DragEvent) {
  e.preventDefault();
}

export function onDragDropEvent(handler: (event: DragDropEvent) => void): () => void {
  window.addEventListener("dragover", swallow);
  window.addEventListener("drop", swallow);
  const unlisten = listenEvent(DRAG_DROP_EVENT, (payload) => {
    const event = normalise(payload);
    if (event) handler(event);
  });
  return () => {
    window.removeEventListener("dragover", swallow);
    window.removeEventListener("drop", swallow);
    unlisten();
  };
}
