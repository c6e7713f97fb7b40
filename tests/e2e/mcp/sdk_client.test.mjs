// The official MCP client library connects to "lirvex_desktop --mcp" and uses every tool.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { ErrorCode, ListResourcesResultSchema, McpError } from "@modelcontextprotocol/sdk/types.js";
import { exe, expectedVersion, makeVaultHome, toolsWanted } from "./vault.mjs";

describe("MCP client library against --mcp", () => {
  let vault, client, transport;
  const clientErrors = [];
  let serverStderr = "";

  before(async () => {
    vault = makeVaultHome();
    transport = new StdioClientTransport({
      command: exe,
      args: ["--mcp"],
      env: { HOME: vault.home, PATH: process.env.PATH ?? "/usr/bin:/bin" },
      stderr: "pipe",
    });
    transport.stderr?.on("data", (chunk) => (serverStderr += chunk));
    client = new Client({ name: "lirvex-e2e", version: "1.0.0" });
    client.onerror = (error) => clientErrors.push(error);
    // Connecting runs initialize and the initialized notification; it throws when a reply is malformed.
    await client.connect(transport, { timeout: 20000 });
  });

  after(async () => {
    await client?.close();
    vault?.cleanup();
  });

  test("initialize names the server and its tools capability", () => {
    assert.deepEqual(client.getServerVersion(), { name: "lirvex-desktop", version: expectedVersion });
    assert.deepEqual(client.getServerCapabilities(), { tools: {} });
  });

  test("tools/list gives the four tools in order", async () => {
    const { tools } = await client.listTools();
    assert.deepEqual(tools, toolsWanted);
  });

  const text = (result) => {
    assert.equal(result.content.length, 1);
    assert.equal(result.content[0].type, "text");
    return result.content[0].text;
  };

  test("list_files lists the indexed files", async () => {
    const result = await client.callTool({ name: "list_files", arguments: {} });
    assert.equal(result.isError, undefined);
    const ids = JSON.parse(text(result)).map((f) => f.id).sort();
    assert.deepEqual(ids, ["doc-garden", "doc-kitchen"]);
  });

  test("search_vault finds a word that is in the vault", async () => {
    const result = await client.callTool({ name: "search_vault", arguments: { query: "sourdough" } });
    assert.equal(result.isError, undefined);
    const hits = JSON.parse(text(result));
    assert.ok(hits.length >= 1 && hits.length <= 5, text(result));
    assert.deepEqual(hits[0], {
      file_id: "doc-kitchen",
      file_name: "kitchen.md",
      chunk_index: 0,
      content: "Sourdough starter: feed it flour and water daily.",
      score: 1.0,
      heading_path: null,
    });
  });

  test("get_file_section and summarize_section read a chunk", async () => {
    const section = await client.callTool({
      name: "get_file_section",
      arguments: { file_id: "doc-garden", chunk_index: 1 },
    });
    assert.equal(text(section), "Basil grows well beside tomatoes.\r\nPinch the flowers.\nHarvest often.\nDry the rest.");
    const summary = await client.callTool({
      name: "summarize_section",
      arguments: { file_id: "doc-garden", chunk_index: 1 },
    });
    assert.equal(text(summary), "Basil grows well beside tomatoes. Pinch the flowers. Harvest often.");
  });

  test("a missing chunk and an unknown tool are tool errors", async () => {
    const missing = await client.callTool({
      name: "get_file_section",
      arguments: { file_id: "doc-garden", chunk_index: 9 },
    });
    assert.equal(missing.isError, true);
    assert.equal(text(missing), "Section not found");
    const unknown = await client.callTool({ name: "no_such_tool", arguments: {} });
    assert.equal(unknown.isError, true);
    assert.equal(text(unknown), "unknown tool");
  });

  test("ping answers", async () => {
    assert.deepEqual(await client.ping({ timeout: 5000 }), {});
  });

  test("an unserved method fails at once with Method not found", async () => {
    await assert.rejects(
      client.request({ method: "resources/list" }, ListResourcesResultSchema, { timeout: 10000 }),
      (error) => {
        assert.ok(error instanceof McpError, String(error));
        assert.equal(error.code, ErrorCode.MethodNotFound);
        return true;
      },
    );
  });

  test("no malformed output reached the client", () => {
    assert.deepEqual(clientErrors.map(String), [], serverStderr);
  });
});
