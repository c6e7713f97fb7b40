// Small formatting helpers of the file list and the screens around it.

import type { VaultFile } from "./types";

export function formatFileSize(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / (1024 * 1024)).toFixed(1)} MB`;
}

// One formatter for every row: building one per call costs about a millisecond each.
let dateFormat: Intl.DateTimeFormat | null = null;

export function formatFileDate(seconds: number | null | undefined): string {
  if (seconds == null || !(seconds > 0)) return "";
  const date = new Date(seconds * 1000);
  if (Number.isNaN(date.getTime())) return "";
  dateFormat ??= new Intl.DateTimeFormat(undefined, { month: "short", day: "numeric", year: "numeric" });
  return dateFormat.format(date);
}

export function fileAddedTime(file: Pick<VaultFile, "created_at" | "updated_at">): number {
  return file.created_at != null && file.created_at > 0 ? file.created_at : file.updated_at;
}

export function askPrompt(name: string): string {
  return `Search my Lirvex vault for ${name}`;
}

export function plural(n: number, word: string): string {
  return `${n} ${word}${n === 1 ? "" : "s"}`;
}

export function sectionSuffix(chunkCount: number): string {
  return chunkCount > 0 ? `, ${plural(chunkCount, "section")}` : "";
}
