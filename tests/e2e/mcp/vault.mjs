// A temporary HOME whose meta database holds a few indexed chunks, seeded through the project's own
// database code, and the paths of the built programs under test.
import { execFileSync } from "node:child_process";
import { mkdtempSync, mkdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

export const exe = process.env.LIRVEX_EXE;
export const seedTool = process.env.LIRVEX_E2E_SEED;
export const expectedVersion = process.env.LIRVEX_VERSION;
if (!exe || !seedTool || !expectedVersion) {
  throw new Error("LIRVEX_EXE, LIRVEX_E2E_SEED and LIRVEX_VERSION must be set (scripts/test.d/mcp_e2e.sh sets them)");
}

export const fixture = {
  files: [
    {
      id: "doc-garden",
      name: "garden.md",
      path: "/vault/garden.md",
      chunks: [
        { content: "# Garden\nTomatoes need full sun and deep watering.", heading: "Garden" },
        {
          content: "Basil grows well beside tomatoes.\r\nPinch the flowers.\nHarvest often.\nDry the rest.",
          heading: "Garden > Herbs",
        },
      ],
    },
    {
      id: "doc-kitchen",
      name: "kitchen.md",
      path: "/vault/kitchen.md",
      chunks: [{ content: "Sourdough starter: feed it flour and water daily." }],
    },
  ],
};

export function makeVaultHome() {
  const home = mkdtempSync(join(tmpdir(), "lirvex-e2e-"));
  const lirvexHome = join(home, ".lirvex");
  mkdirSync(lirvexHome, { recursive: true });
  const fixturePath = join(home, "fixture.json");
  writeFileSync(fixturePath, JSON.stringify(fixture));
  execFileSync(seedTool, [join(lirvexHome, "meta.db"), fixturePath], { stdio: ["ignore", "inherit", "inherit"] });
  return { home, cleanup: () => rmSync(home, { recursive: true, force: true }) };
}

const chunkSchema = {
  type: "object",
  properties: { chunk_index: { type: "number" }, file_id: { type: "string" } },
  required: ["file_id", "chunk_index"],
};

export const toolsWanted = [
  {
    name: "list_files",
    description: "List indexed vault files",
    inputSchema: { type: "object", properties: {} },
  },
  {
    name: "search_vault",
    description: "Search the active vault (keyword + MiniLM semantic; FTS fallback until embeddings are ready)",
    inputSchema: { type: "object", properties: { query: { type: "string" } }, required: ["query"] },
  },
  {
    name: "get_file_section",
    description: "Get chunk by file id and index",
    inputSchema: chunkSchema,
  },
  {
    name: "summarize_section",
    description: "Short extractive summary of a chunk",
    inputSchema: chunkSchema,
  },
];
