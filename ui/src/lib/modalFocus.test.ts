import { describe, expect, it } from "vitest";
import { isTabKey } from "./modalFocus";

describe("isTabKey", () => {
  it.each([
    [{ key: "Tab", code: "Tab" }, true],
    // WebKitGTK's Shift+Tab
    [{ key: "Unidentified", code: "Tab" }, true],
    [{ key: "Unidentified", code: "KeyA" }, false],
    [{ key: "Escape", code: "Escape" }, false],
    [{ key: "t", code: "Tab" }, false],
  ])("%j is Tab: %s", (e, tab) => {
    expect(isTabKey(e)).toBe(tab);
  });
});
