import { describe, expect, it } from "vitest";
import { displayFileName, hidesStoredName, isHashLike, sharedVaultWarning, titleHint } from "./displayName";

const HASH = "3fa2b1c0d9e8f7a6b5c4d3e2f1a0b9c8";

describe("displayFileName", () => {
  it.each([
    [`${HASH}.md`, undefined, "Untitled file", true],
    [`${HASH}.md`, "# Quarterly planning notes\nbody", "Quarterly planning notes", true],
    ["image-3fa2b1c0d9.md", undefined, "Image 3fa2b1c0", true],
    ["VIDEO-abcdef12", undefined, "VIDEO abcdef12", true],
    ["audio-abcdef.md", "Meeting with the design team", "Meeting with the design team", true],
    ["pdf-3fa2b1c0d9.md", undefined, "pdf 3fa2b1c0d9", false],
    ["my_notes-2024.md", undefined, "my notes 2024", false],
    ["report.md.md", undefined, "report.md", false],
    ["notes.txt", undefined, "notes.txt", false],
    ["Plan.MD", undefined, "Plan", false],
    ["scan-name-0123456789abcdef.md", "Tax return 2024 summary", "Tax return 2024 summary", true],
    ["scan-name-0123456789abcdef.md", undefined, "scan name 0123456789abcdef", true],
    ["3fa2b-1c0d9-e8f7a-6b5c4.md", undefined, "Untitled file", true],
  ])("%s with text %j shows %s", (stored, text, shown, hides) => {
    expect(displayFileName(stored, text)).toBe(shown);
    expect(hidesStoredName(stored)).toBe(hides);
  });

  it("counts only letters and digits for hash-likeness", () => {
    expect(isHashLike("0123456789-abcdef0123")).toBe(true);
    expect(isHashLike("0123456789abcdef012")).toBe(false);
    expect(isHashLike("0123456789abcdef012g")).toBe(false);
  });
});

describe("titleHint", () => {
  it.each([
    [null, null],
    ["", null],
    ["| a | table |\n- a list item\nSource file: `x.pdf`\nName: thing\n# Short\n## The real title here", "The real title here"],
    ["No readable text found\nNot installed: ocr\nnot extracted yet\nActual line of text", "Actual line of text"],
    ["x".repeat(72), "x".repeat(72)],
    ["y".repeat(73), `${"y".repeat(71)}…`],
    ["   ###   Spaced heading text  ", "Spaced heading text"],
  ])("%j gives %j", (text, hint) => {
    expect(titleHint(text)).toBe(hint);
  });
});

describe("sharedVaultWarning", () => {
  it.each([
    [null, false],
    [{ path: "/v", shared_with_other_accounts: false }, false],
    [{ path: "/v", shared_with_other_accounts: true }, true],
  ])("%j warns: %s", (result, warns) => {
    const text = sharedVaultWarning(result);
    expect(text === null).toBe(!warns);
    if (warns) expect(text).toMatch(/^This folder is already used by another Lirvex account/);
  });

  it.each([
    [true, "on this Mac."],
    [false, "on this computer."],
  ])("on a Mac (%s) names the computer as %j", (mac, words) => {
    expect(sharedVaultWarning({ shared_with_other_accounts: true }, mac)).toContain(words);
    if (!mac) expect(sharedVaultWarning({ shared_with_other_accounts: true }, mac)).not.toContain("Mac");
  });
});
