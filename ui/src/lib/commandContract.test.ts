// The front end's command names and argument keys against the native dispatcher table: a renamed command
// or key on either side fails here rather than as a "missing argument" in the window.
import { afterEach, expect, it } from "vitest";
import table from "../../../src/app/command_table.cpp?raw";
import * as commands from "./commands";
import { installBridge } from "../test/fakeBridge";

afterEach(() => {
  delete window.__LIRVEX_IPC__;
});

// {"name", Runs::..., route(body, "key", ...)}
function nativeTable(): Map<string, string[]> {
  const out = new Map<string, string[]>();
  for (const m of table.matchAll(/\{"([a-z_]+)",\s*Runs::\w+,\s*route\(([^)]*)\)\}/g)) {
    const keys = [...m[2].matchAll(/"([A-Za-z_]+)"/g)].map((k) => k[1]);
    out.set(m[1], keys);
  }
  return out;
}

// Every command function called once inside the application, recording what reaches the bridge.
async function frontEndCalls(): Promise<Map<string, string[]>> {
  const bridge = installBridge();
  bridge.handlers = new Proxy({}, { get: () => () => null });
  const fns = Object.entries(commands).filter(([name, v]) => /^[a-z]+(_[a-z]+)*$/.test(name) && typeof v === "function");
  for (const [name, fn] of fns) {
    const args = name === "submit_desktop_onboarding" ? [{ ai_tools: [] }] : ["a", "b", 1];
    await (fn as (...a: unknown[]) => Promise<unknown>)(...args).catch(() => {});
  }
  return new Map(bridge.calls.map((c) => [c.command, Object.keys(c.args)]));
}

it("reads a dispatcher table of the expected shape", () => {
  const native = nativeTable();
  expect(native.get("search_vault")).toEqual(["query", "mode", "topK"]);
  expect(native.size).toBeGreaterThan(30);
});

it("every command the front end sends is in the native table with exactly its argument keys", async () => {
  const native = nativeTable();
  const sent = await frontEndCalls();
  expect(sent.size).toBeGreaterThan(30);
  for (const [command, keys] of sent) {
    expect(native.has(command), `${command} is not in the native table`).toBe(true);
    expect([...keys].sort(), `argument keys of ${command}`).toEqual([...native.get(command)!].sort());
  }
});

it("the native commands the front end does not call are the four that only other callers use", async () => {
  const sent = await frontEndCalls();
  const unused = [...nativeTable().keys()].filter((c) => !sent.has(c)).sort();
  expect(unused).toEqual(["import_staged_package", "import_youtube_url", "reindex_file", "start_mcp_server"]);
});
