import { isMacPlatform } from "../routes";

// Turns stored file names (often hashes or "kind-hash" names of companion notes) into names people read.

const HEX = /^[0-9a-f]+$/i;
const KIND_HASH = /^(image|video|audio|file)-([0-9a-f]{6,})$/i;
const NAMED_HASH = /name-[0-9a-f]{16,}/i;
const SKIPPED_PREFIXES = ["name:", "source file:", "no readable", "not installed", "not extracted"];

export function isHashLike(text: string): boolean {
  const kept = text.replace(/[^A-Za-z0-9]/g, "");
  return kept.length >= 20 && HEX.test(kept);
}

export function titleHint(text?: string | null): string | null {
  if (!text) return null;
  for (const raw of text.split("\n")) {
    const line = raw.trim().replace(/^#+\s*/, "");
    if (line.length < 8 || line.startsWith("|") || line.startsWith("-")) continue;
    const lower = line.toLowerCase();
    if (SKIPPED_PREFIXES.some((p) => lower.startsWith(p))) continue;
    return line.length > 72 ? `${line.slice(0, 71)}…` : line;
  }
  return null;
}

function baseName(stored: string): string {
  return stored.toLowerCase().endsWith(".md") ? stored.slice(0, -3) : stored;
}

export function displayFileName(stored: string, text?: string | null): string {
  const base = baseName(stored);
  const hint = titleHint(text);
  if (isHashLike(base)) return hint ?? "Untitled file";
  const kind = KIND_HASH.exec(base);
  if (kind) {
    if (hint) return hint;
    const word = kind[1];
    return `${word.charAt(0).toUpperCase()}${word.slice(1)} ${kind[2].slice(0, 8)}`;
  }
  if (hint && NAMED_HASH.test(base)) return hint;
  return base.replace(/[-_]/g, " ");
}

export function hidesStoredName(stored: string): boolean {
  const base = baseName(stored);
  return isHashLike(base) || KIND_HASH.test(base) || NAMED_HASH.test(base);
}

export function sharedVaultText(mac: boolean): string {
  return `This folder is already used by another Lirvex account on this ${mac ? "Mac" : "computer"}. Each account keeps its own index of files in the folder. Continue only if that is what you want.`;
}

export function sharedVaultWarning(
  result: { shared_with_other_accounts?: boolean } | null | undefined,
  mac = isMacPlatform(),
): string | null {
  return result && result.shared_with_other_accounts === true ? sharedVaultText(mac) : null;
}

// The name people read for the indexer's active file, which the native side reports as a stored name or path.
export function activeFileName(active: string): string {
  return displayFileName(active.split("/").pop() || active);
}
