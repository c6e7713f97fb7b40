import type { McpConfig } from "./types";

// The JSON an AI client needs to launch the server: two-space indentation, one member or element a line.
export function mcpConfigSnippet(config: McpConfig): string {
  return JSON.stringify(
    { mcpServers: { lirvex: { command: config.command, args: config.args, env: config.env } } },
    null,
    2,
  );
}

// The Claude Code command line inside an install outcome text, trimmed; null when there is none.
export function claudeCodeCommand(outcome: string): string | null {
  for (const line of outcome.split("\n")) {
    const trimmed = line.trim();
    if (trimmed.startsWith("claude mcp add")) return trimmed;
  }
  return null;
}
