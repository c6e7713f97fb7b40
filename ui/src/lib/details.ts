// Native failures give the plain sentence first and the underlying library's words after a "Details:" line.
const MARK = "\n\nDetails: ";

export function splitDetails(text: string): { message: string; detail: string | null } {
  const at = text.indexOf(MARK);
  if (at < 0) return { message: text, detail: null };
  const detail = text.slice(at + MARK.length).trim();
  return { message: text.slice(0, at), detail: detail || null };
}
