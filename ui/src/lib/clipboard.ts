import { useCallback, useRef, useState } from "react";

export const COPIED_MS = 2000;

// One "copied" marker per screen or list: a successful copy sets it to the button's key and it clears
// COPIED_MS later, unless a later copy has taken it over by then.
export function useCopyMarker(): [string | null, (key: string, text: string) => void] {
  const [copied, setCopied] = useState<string | null>(null);
  const seq = useRef(0);
  const copy = useCallback((key: string, text: string) => {
    const mine = ++seq.current;
    navigator.clipboard
      .writeText(text)
      .then(() => {
        setCopied(key);
        window.setTimeout(() => {
          if (seq.current === mine) setCopied(null);
        }, COPIED_MS);
      })
      .catch(() => {});
  }, []);
  return [copied, copy];
}
