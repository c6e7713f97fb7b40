// Light, dark or follow-the-system theme; the choice is the page's one stored value.

import { useCallback, useEffect, useState } from "react";

export type ThemeMode = "light" | "dark" | "system";
export type ResolvedTheme = "light" | "dark";

export const THEME_STORAGE_KEY = "lirvex-desktop-theme";
const DARK_QUERY = "(prefers-color-scheme: dark)";

function darkQuery(): MediaQueryList | null {
  if (typeof window === "undefined" || typeof window.matchMedia !== "function") return null;
  return window.matchMedia(DARK_QUERY);
}

export function prefersDark(): boolean {
  return darkQuery()?.matches ?? false;
}

export function resolveTheme(mode: ThemeMode): ResolvedTheme {
  if (mode === "system") return prefersDark() ? "dark" : "light";
  return mode;
}

export function applyTheme(mode: ThemeMode): void {
  const resolved = resolveTheme(mode);
  const root = document.documentElement;
  root.setAttribute("data-theme", resolved);
  root.style.colorScheme = resolved;
}

export function readStoredTheme(): ThemeMode {
  try {
    const value = window.localStorage.getItem(THEME_STORAGE_KEY);
    if (value === "light" || value === "dark" || value === "system") return value;
  } catch {
    // storage can be refused; fall through to following the system
  }
  return "system";
}

export function applyStoredThemeAtStart(): void {
  applyTheme(readStoredTheme());
}

export interface ThemeStore {
  mode: ThemeMode;
  readonly resolved: ResolvedTheme;
  setTheme: (mode: ThemeMode) => void;
}

// The shell holds exactly one of these.
export function useThemeStore(): ThemeStore {
  const [mode, setMode] = useState<ThemeMode>(() => (typeof window === "undefined" ? "system" : readStoredTheme()));

  useEffect(() => {
    applyTheme(mode);
    try {
      window.localStorage.setItem(THEME_STORAGE_KEY, mode);
    } catch {
      // nothing to do: the choice still holds for this session
    }
    if (mode !== "system") return;
    const query = darkQuery();
    if (!query) return;
    const onChange = () => applyTheme("system");
    query.addEventListener("change", onChange);
    return () => query.removeEventListener("change", onChange);
  }, [mode]);

  const setTheme = useCallback((next: ThemeMode) => setMode(next), []);
  return {
    mode,
    get resolved() {
      return resolveTheme(mode);
    },
    setTheme,
  };
}
