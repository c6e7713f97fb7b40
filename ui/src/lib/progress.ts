// Install progress as the native side reports it for features and updates: {message, percent, phase?, detail?}.
// The phases of a package install, in plain words; the bar they drive only ever rises.

export type InstallPhase = "waiting" | "downloading" | "installing" | "refreshing";

const PHASE_NAMES: Record<InstallPhase, string> = {
  waiting: "Waiting for another install to finish…",
  downloading: "Downloading…",
  installing: "Installing…",
  refreshing: "Refreshing the package lists…",
};

export function phaseName(phase: unknown): string | null {
  return typeof phase === "string" && phase in PHASE_NAMES ? PHASE_NAMES[phase as InstallPhase] : null;
}

// A whole percent from 0 to 100 for any value; what is not a number counts as 0.
export function clampPercent(value: unknown): number {
  const n = typeof value === "number" && Number.isFinite(value) ? Math.round(value) : 0;
  return Math.min(100, Math.max(0, n));
}

// The bar's new value: never below where it stood.
export function rising(previous: number, next: unknown): number {
  return Math.max(previous, clampPercent(next));
}

// The text to show for a progress record: its message, else its phase's name, else `fallback`.
export function progressMessage(message: unknown, phase: unknown, fallback: string): string {
  if (typeof message === "string" && message.trim() !== "") return message;
  return phaseName(phase) ?? fallback;
}

// A raw detail worth showing below a sentence: non-blank and not already inside the sentence.
export function extraDetail(sentence: string, detail: unknown): string | null {
  if (typeof detail !== "string") return null;
  const d = detail.trim();
  return d && !sentence.includes(d) ? d : null;
}
