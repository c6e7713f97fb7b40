import { describe, expect, it } from "vitest";
import { cloudErrorText, errorObjectText, featureErrorText, SESSION_ENDED_HINT } from "./errors";
import { claudeCodeCommand, mcpConfigSnippet } from "./mcpSnippet";

describe("featureErrorText", () => {
  it.each([
    ["  Download failed  ", "  Download failed  "],
    ["   ", "fallback"],
    [new Error("boom"), "boom"],
    [new Error(" "), "fallback"],
    [{ message: "from object" }, "from object"],
    [{ message: 3 }, "fallback"],
    [null, "fallback"],
  ])("%j gives %j", (err, text) => {
    expect(featureErrorText(err, "fallback")).toBe(text);
  });
});

describe("errorObjectText", () => {
  it.each([
    [new Error("picker closed"), "picker closed"],
    ["start_login is not available yet", "Sign-in failed: start_login is not available yet"],
    ["  ", "Sign-in failed"],
    [undefined, "Sign-in failed"],
  ])("%j gives %j", (err, text) => {
    expect(errorObjectText(err, "Sign-in failed")).toBe(text);
  });
});

describe("cloudErrorText", () => {
  it.each([
    ["Cloud push failed (401): nope", SESSION_ENDED_HINT],
    ["Request was UNAUTHORIZED", SESSION_ENDED_HINT],
    ["Your session ended. Sign in again to use cloud.", SESSION_ENDED_HINT],
    ["Session expired", SESSION_ENDED_HINT],
    ["Sign in first", "Sign in first"],
    ["Cloud push failed (500)", "Cloud push failed (500)"],
    [new Error("A cloud sync is already running"), "A cloud sync is already running"],
    [42, "42"],
  ])("%j gives %j", (err, text) => {
    expect(cloudErrorText(err)).toBe(text);
  });
});

describe("MCP snippet and Claude Code line", () => {
  it("writes eleven lines with args over three, and env members one a line", () => {
    const plain = mcpConfigSnippet({ command: "/opt/lirvex/lirvex_desktop", args: ["--mcp"], env: {} });
    expect(plain.split("\n")).toHaveLength(11);
    expect(plain).toContain('"args": [\n        "--mcp"\n      ],');
    expect(plain).toContain('"env": {}');
    expect(plain.endsWith("}")).toBe(true);
    const withEnv = mcpConfigSnippet({ command: "c", args: [], env: { A: "1", B: "2" } });
    expect(withEnv).toContain('"env": {\n        "A": "1",\n        "B": "2"\n      }');
    expect(withEnv).toContain('"args": [],');
  });

  it.each([
    ["Run this:\n    claude mcp add lirvex -- /opt/l --mcp  \nthen restart", "claude mcp add lirvex -- /opt/l --mcp"],
    ["Nothing to run here", null],
    ["say claude mcp add later", null],
  ])("finds the command line in %j", (text, line) => {
    expect(claudeCodeCommand(text)).toBe(line);
  });
});
