import { act, renderHook } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { THEME_STORAGE_KEY, applyStoredThemeAtStart, readStoredTheme, useThemeStore } from "./theme";

// A controllable "(prefers-color-scheme: dark)".
function fakeSystem(dark: boolean) {
  const listeners = new Set<() => void>();
  const query = {
    matches: dark,
    addEventListener: (_: string, fn: () => void) => listeners.add(fn),
    removeEventListener: (_: string, fn: () => void) => listeners.delete(fn),
  };
  vi.stubGlobal("matchMedia", () => query);
  return {
    set(next: boolean) {
      query.matches = next;
      listeners.forEach((fn) => fn());
    },
    listeners: () => listeners.size,
  };
}

const attr = () => document.documentElement.getAttribute("data-theme");

afterEach(() => vi.unstubAllGlobals());

describe("stored choice", () => {
  it.each([
    [null, "system"],
    ["blue", "system"],
    ["dark", "dark"],
    ["light", "light"],
    ["system", "system"],
  ])("stored %j reads %s", (stored, mode) => {
    if (stored !== null) localStorage.setItem(THEME_STORAGE_KEY, stored);
    expect(readStoredTheme()).toBe(mode);
  });

  it("replaces an invalid value by system and applies the system's scheme", () => {
    fakeSystem(true);
    localStorage.setItem(THEME_STORAGE_KEY, "blue");
    applyStoredThemeAtStart();
    expect(attr()).toBe("dark");
    renderHook(() => useThemeStore());
    expect(localStorage.getItem(THEME_STORAGE_KEY)).toBe("system");
    expect(document.documentElement.style.colorScheme).toBe("dark");
  });
});

describe("theme store", () => {
  it("follows the system only while in system mode", () => {
    const system = fakeSystem(false);
    const { result } = renderHook(() => useThemeStore());
    expect(attr()).toBe("light");
    act(() => system.set(true));
    expect(attr()).toBe("dark");
    expect(result.current.resolved).toBe("dark");

    act(() => result.current.setTheme("light"));
    expect(system.listeners()).toBe(0);
    act(() => system.set(false));
    act(() => system.set(true));
    expect(attr()).toBe("light");
    expect(localStorage.getItem(THEME_STORAGE_KEY)).toBe("light");
    expect(attr()).not.toBe("system");
  });
});
