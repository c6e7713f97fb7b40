import { afterEach, describe, expect, it, vi } from "vitest";
import * as cmd from "./commands";
import { isDesktopApp, listenEvent } from "./ipc";
import { installBridge } from "../test/fakeBridge";

afterEach(() => vi.restoreAllMocks());

// Every command function with a sample call, the argument object it must send, and its preview answer
// ("fails" when it must reject without reaching anything).
const TABLE: [string, () => Promise<unknown>, Record<string, unknown>, unknown][] = [
  ["get_session", () => cmd.get_session(), {}, { email: "preview@example.com", logged_in: true, user_id: "preview" }],
  ["start_login", () => cmd.start_login(), {}, "fails"],
  ["logout", () => cmd.logout(), {}, null],
  ["pick_vault_folder", () => cmd.pick_vault_folder(), {}, "fails"],
  ["get_vault_path", () => cmd.get_vault_path(), {}, "/preview/vault"],
  ["list_watch_folders", () => cmd.list_watch_folders(), {}, []],
  ["add_watch_folder", () => cmd.add_watch_folder(), {}, "fails"],
  ["remove_watch_folder", () => cmd.remove_watch_folder("/w"), { path: "/w" }, "fails"],
  ["list_files", () => cmd.list_files(), {}, []],
  ["delete_file", () => cmd.delete_file("f1", false), { fileId: "f1", keepCloud: false }, "fails"],
  ["rename_vault_file", () => cmd.rename_vault_file("f1", "a.md"), { fileId: "f1", newName: "a.md" }, "fails"],
  ["reveal_vault_file", () => cmd.reveal_vault_file("f1"), { fileId: "f1" }, "fails"],
  ["reindex_errors", () => cmd.reindex_errors(), {}, "fails"],
  ["search_vault", () => cmd.search_vault("q", "keyword"), { query: "q", mode: "keyword", topK: 8 }, []],
  [
    "get_indexer_status",
    () => cmd.get_indexer_status(),
    {},
    { idle: true, queue_depth: 0, active_file: null, indexed_count: 0, error_count: 0 },
  ],
  [
    "get_mcp_config",
    () => cmd.get_mcp_config(),
    {},
    { command: "/Applications/Lirvex.app/Contents/MacOS/lirvex-desktop", args: ["--mcp"], env: {} },
  ],
  ["get_app_version", () => cmd.get_app_version(), {}, "0.1.20-preview"],
  [
    "check_for_updates",
    () => cmd.check_for_updates(),
    {},
    {
      current_version: "0.1.20",
      latest_version: "0.1.20",
      update_available: false,
      check_failed: false,
      notes: "You are on the latest Lirvex Desktop version.",
      download_url: "https://lirvex.app/download",
    },
  ],
  ["install_desktop_update", () => cmd.install_desktop_update("https://x"), { downloadUrl: "https://x" }, "fails"],
  ["add_files_from_picker", () => cmd.add_files_from_picker(), {}, "fails"],
  ["add_folder_from_picker", () => cmd.add_folder_from_picker(), {}, "fails"],
  ["add_paths_to_vault", () => cmd.add_paths_to_vault(["/a", "/b"]), { paths: ["/a", "/b"] }, "fails"],
  ["import_web_url", () => cmd.import_web_url("https://e.org"), { url: "https://e.org" }, "fails"],
  [
    "get_integration_status",
    () => cmd.get_integration_status(),
    {},
    { google_drive: { connected: false, account_label: null }, github: { connected: false, account_label: null } },
  ],
  ["list_features", () => cmd.list_features(), {}, cmd.sampleFeatures],
  ["install_feature", () => cmd.install_feature("ocr"), { id: "ocr" }, cmd.sampleFeatures],
  ["cloud_sync_now", () => cmd.cloud_sync_now(), {}, "fails"],
  ["cloud_pull_now", () => cmd.cloud_pull_now(), {}, "fails"],
  ["cancel_cloud_sync", () => cmd.cancel_cloud_sync(), {}, "fails"],
  ["install_mcp_client", () => cmd.install_mcp_client("cursor"), { client: "cursor" }, "fails"],
  [
    "get_mcp_install_status",
    () => cmd.get_mcp_install_status(),
    {},
    {
      cursor_configured: false,
      claude_desktop_configured: false,
      cursor_path: "~/.cursor/mcp.json",
      claude_desktop_path: "~/Library/Application Support/Claude/claude_desktop_config.json",
    },
  ],
  [
    "submit_desktop_onboarding",
    () => cmd.submit_desktop_onboarding({ reason: "work", ai_tools: ["cursor"] }),
    { reason: "work", audience: null, aiTools: ["cursor"], referralSource: null, skipped: false },
    "fails",
  ],
  ["get_desktop_onboarding_done", () => cmd.get_desktop_onboarding_done(), {}, true],
  ["open_external_url", () => cmd.open_external_url("https://lirvex.app/team"), { url: "https://lirvex.app/team" }, null],
  ["open_lirvex_web", () => cmd.open_lirvex_web("/connect"), { path: "/connect" }, null],
];

describe("inside the application", () => {
  it.each(TABLE)("%s sends its command with the exact argument keys", async (name, call, args) => {
    const bridge = installBridge({ [name]: () => "answer" });
    await expect(call()).resolves.toBe("answer");
    expect(bridge.calls).toEqual([{ command: name, args }]);
  });

  it("passes a native failure on as the same plain text", async () => {
    installBridge({ reveal_vault_file: () => {
      throw "This file is missing from the vault folder.";
    } });
    await expect(cmd.reveal_vault_file("x")).rejects.toBe("This file is missing from the vault folder.");
  });

  it("fills in the absent onboarding answers", async () => {
    const bridge = installBridge({ submit_desktop_onboarding: () => null });
    await cmd.submit_desktop_onboarding({ ai_tools: [] });
    expect(bridge.calls[0].args).toEqual({ reason: null, audience: null, aiTools: [], referralSource: null, skipped: false });
  });
});

describe("browser preview", () => {
  it.each(TABLE.filter((row) => row[3] === "fails"))("%s fails without reaching anything", async (name, call) => {
    await expect(call()).rejects.toThrow(`Not available in browser preview (${name})`);
  });

  it.each(TABLE.filter((row) => row[3] !== "fails" && !row[0].startsWith("open_")))(
    "%s answers its sample",
    async (_name, call, _args, sample) => {
      await expect(call()).resolves.toEqual(sample);
    },
  );

  it.each([
    ["desktop/import", "https://lirvex.app/desktop/import"],
    ["/connect", "https://lirvex.app/connect"],
    ["https://lirvex.app/help", "https://lirvex.app/help"],
  ])("open_lirvex_web(%s) opens %s in a new tab", async (path, url) => {
    const open = vi.spyOn(window, "open").mockReturnValue(null);
    await cmd.open_lirvex_web(path);
    expect(open).toHaveBeenCalledWith(url, "_blank", "noopener,noreferrer");
  });

  it("notices a native object that arrives after the page loaded", async () => {
    expect(isDesktopApp()).toBe(false);
    installBridge({ list_files: () => [{ id: "a" }] });
    expect(isDesktopApp()).toBe(true);
    await expect(cmd.list_files()).resolves.toEqual([{ id: "a" }]);
  });
});

describe("events", () => {
  it("hands the payload itself to the handler and stops after unlisten", () => {
    const bridge = installBridge();
    const seen: unknown[] = [];
    const unlisten = listenEvent("desktop-auth-error", (p) => seen.push(p));
    bridge.emit("desktop-auth-error", "boom");
    unlisten();
    bridge.emit("desktop-auth-error", "again");
    expect(seen).toEqual(["boom"]);
    expect(bridge.listeners("desktop-auth-error")).toBe(0);
  });

  it("ends a subscription that is confirmed only after it was ended", async () => {
    const ended = vi.fn();
    let confirm: (fn: () => void) => void = () => {};
    const seen: unknown[] = [];
    let handler: (p: unknown) => void = () => {};
    window.__LIRVEX_IPC__ = {
      invoke: () => Promise.resolve(null),
      listen: (_e, h) => {
        handler = h;
        return new Promise((resolve) => (confirm = resolve));
      },
    };
    const unlisten = listenEvent("cloud-sync-progress", (p) => seen.push(p));
    unlisten();
    handler({ percent: 5 });
    confirm(ended);
    await Promise.resolve();
    expect(ended).toHaveBeenCalledTimes(1);
    expect(seen).toEqual([]);
  });
});
