// Texts shown for failures. Native commands reject with their bare error text; the page's own code with
// Error objects.

function nonBlank(text: unknown): text is string {
  return typeof text === "string" && text.trim() !== "";
}

export function featureErrorText(err: unknown, fallback: string): string {
  if (nonBlank(err)) return err;
  if (err instanceof Error && nonBlank(err.message)) return err.message;
  if (err && typeof err === "object" && nonBlank((err as { message?: unknown }).message)) {
    return (err as { message: string }).message;
  }
  return fallback;
}

export const SESSION_ENDED_HINT = "Your session ended. Click Sign in again above, then retry cloud sync.";

export function cloudErrorText(err: unknown): string {
  const text = typeof err === "string" ? err : err instanceof Error ? err.message : String(err);
  return /401|unauthorized|session expired|session ended/i.test(text) ? SESSION_ENDED_HINT : text;
}

// The message of an Error object, else the screen's own wording followed by the native side's text, so a
// command that is refused or missing says why ("… is not available yet") instead of a bare "failed".
export function errorObjectText(err: unknown, fallback: string): string {
  if (err instanceof Error) return err.message;
  return nonBlank(err) ? `${fallback}: ${err}` : fallback;
}
