// The MCP inspector's command-line mode drives "lirvex_desktop --mcp".
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { createRequire } from "node:module";
import { dirname, join } from "node:path";
import { promisify } from "node:util";
import { exe, makeVaultHome, toolsWanted } from "./vault.mjs";

const run = promisify(execFile);
const require = createRequire(import.meta.url);
const inspectorCli = join(dirname(require.resolve("@modelcontextprotocol/inspector/package.json")), "cli/build/cli.js");

describe("MCP inspector CLI against --mcp", () => {
  let vault;
  before(() => (vault = makeVaultHome()));
  after(() => vault?.cleanup());

  const inspect = async (...args) => {
    const { stdout } = await run(process.execPath, [inspectorCli, "--cli", exe, "--mcp", ...args], {
      env: { ...process.env, HOME: vault.home },
      timeout: 60000,
    });
    return JSON.parse(stdout);
  };

  test("tools/list", async () => {
    const result = await inspect("--method", "tools/list");
    assert.deepEqual(result.tools, toolsWanted);
  });

  test("tools/call search_vault", async () => {
    const result = await inspect("--method", "tools/call", "--tool-name", "search_vault", "--tool-arg", "query=tomatoes");
    assert.equal(result.isError, undefined);
    const hits = JSON.parse(result.content[0].text);
    assert.ok(hits.length >= 1, result.content[0].text);
    assert.ok(hits.every((h) => h.file_id === "doc-garden"), result.content[0].text);
    assert.deepEqual(hits.map((h) => h.chunk_index).sort(), [0, 1]);
  });

  test("tools/call get_file_section of a missing chunk", async () => {
    const result = await inspect(
      "--method", "tools/call", "--tool-name", "get_file_section",
      "--tool-arg", "file_id=doc-garden", "--tool-arg", "chunk_index=99",
    );
    assert.equal(result.isError, true);
    assert.equal(result.content[0].text, "Section not found");
  });
});
