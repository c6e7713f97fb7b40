// The official MCP client library starts the server exactly as the installer configured it for Cursor and
// Claude Desktop: the "command" and "args" of the "lirvex" entry.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { exe, makeVaultHome } from "./vault.mjs";

const installTool = process.env.LIRVEX_E2E_INSTALL;
if (!installTool) throw new Error("LIRVEX_E2E_INSTALL must be set (scripts/test.d/mcp_e2e.sh sets it)");

describe("client configurations written by the installer", () => {
  let vault, noLaunchers;

  before(() => {
    vault = makeVaultHome();
    // No client application can be launched: PATH holds only an empty folder.
    noLaunchers = join(vault.home, "no-launchers");
    mkdirSync(noLaunchers);
    execFileSync(installTool, [exe], {
      env: { ...process.env, HOME: vault.home, PATH: noLaunchers, XDG_CONFIG_HOME: "" },
      stdio: ["ignore", "inherit", "inherit"],
    });
  });

  after(() => vault?.cleanup());

  for (const [client, file] of [
    ["Cursor", [".cursor", "mcp.json"]],
    ["Claude Desktop", [".config", "Claude", "claude_desktop_config.json"]],
  ]) {
    test(`${client}'s entry starts a server the client library can use`, async () => {
      const entry = JSON.parse(readFileSync(join(vault.home, ...file), "utf8")).mcpServers.lirvex;
      assert.deepEqual(Object.keys(entry).sort(), ["args", "command"]);
      const transport = new StdioClientTransport({
        command: entry.command,
        args: entry.args,
        env: { HOME: vault.home, PATH: process.env.PATH ?? "/usr/bin:/bin" },
        stderr: "pipe",
      });
      const mcp = new Client({ name: "lirvex-install-e2e", version: "1.0.0" });
      try {
        await mcp.connect(transport, { timeout: 20000 });
        const { tools } = await mcp.listTools();
        assert.deepEqual(
          tools.map((t) => t.name),
          ["list_files", "search_vault", "get_file_section", "summarize_section"],
        );
        const result = await mcp.callTool({ name: "search_vault", arguments: { query: "sourdough" } });
        assert.equal(JSON.parse(result.content[0].text)[0].file_id, "doc-kitchen");
      } finally {
        await mcp.close();
      }
    });
  }
});
