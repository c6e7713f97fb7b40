import { describe, expect, it } from "vitest";
import { askPrompt, fileAddedTime, formatFileDate, formatFileSize, sectionSuffix } from "./format";

describe("formatFileSize", () => {
  it.each([
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1.0 KB"],
    [1536, "1.5 KB"],
    [1048575, "1024.0 KB"],
    [1048576, "1.0 MB"],
    [5 * 1024 ** 3, "5120.0 MB"],
  ])("%d bytes reads %s", (bytes, text) => {
    expect(formatFileSize(bytes)).toBe(text);
  });
});

describe("dates and the added time", () => {
  it.each([0, -5, Number.NaN, 1e20])("no date for %s", (s) => {
    expect(formatFileDate(s)).toBe("");
  });
  it("formats a real time as a short date with the year", () => {
    expect(formatFileDate(1741100000)).toMatch(/2025/);
  });
  it.each([
    [{ created_at: 100, updated_at: 200 }, 100],
    [{ created_at: 0, updated_at: 200 }, 200],
  ])("%j was added at %d", (file, t) => {
    expect(fileAddedTime(file)).toBe(t);
  });
});

it("builds the prompt and the section counts", () => {
  expect(askPrompt("notes.md")).toBe("Search my Lirvex vault for notes.md");
  expect([0, 1, 2].map(sectionSuffix)).toEqual(["", ", 1 section", ", 2 sections"]);
});
