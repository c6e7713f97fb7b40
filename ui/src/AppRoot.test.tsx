import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { AppRoot, importCompleteText } from "./AppRoot";
import { idleStatus, installBridge, type Handler } from "./test/fakeBridge";

afterEach(() => vi.restoreAllMocks());

function desktop(over: Record<string, Handler> = {}) {
  return installBridge({
    get_session: () => ({ email: "ada@example.com", logged_in: true, user_id: "u1" }),
    get_vault_path: () => "/home/ada/Vault",
    get_desktop_onboarding_done: () => true,
    list_files: () => [],
    get_indexer_status: idleStatus,
    search_vault: () => [],
    ...over,
  });
}

async function start() {
  await act(async () => render(<AppRoot />));
}

describe("gate", () => {
  it("in a plain browser shows the banner and the screens without asking anything", async () => {
    await start();
    expect(screen.getByRole("note")).toHaveTextContent(
      "UI preview in browser. Vault, MCP, and auth need the desktop app (bash scripts/run.sh).",
    );
    expect(screen.getByRole("heading", { name: "Home" })).toBeInTheDocument();
    expect(screen.getByText("preview@example.com")).toBeInTheDocument();
  });

  it.each([
    [{}, false],
    [{ get_vault_path: () => null }, true],
    [{ get_vault_path: () => "" }, true],
    [{ get_desktop_onboarding_done: () => false }, true],
    [{ get_session: () => ({ email: null, logged_in: false, user_id: null }) }, true],
    [
      {
        get_session: () => {
          throw "boom";
        },
      },
      true,
    ],
  ])("with %j the onboarding shows: %s", async (over, onboarding) => {
    desktop(over as Record<string, Handler>);
    await start();
    expect(screen.queryByRole("heading", { name: "Welcome to Lirvex" }) !== null).toBe(onboarding);
    expect(screen.queryByRole("note")).toBeNull();
  });
});

describe("update check", () => {
  const answer = {
    current_version: "0.1.27",
    latest_version: "0.1.30",
    update_available: true,
    check_failed: false,
    notes: "",
    download_url: "https://lirvex.app/download",
  };

  it("runs only when asked, never at start where its dialog could cover the sign-in", async () => {
    const bridge = desktop({ check_for_updates: () => answer });
    await start();
    await act(async () => {});
    expect(bridge.calls.map((c) => c.command)).not.toContain("check_for_updates");
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("from Settings opens the dialog with the answer; Escape closes it and focus returns to the button", async () => {
    const bridge = desktop({ check_for_updates: () => answer });
    await start();
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Settings" })));
    const check = screen.getByRole("button", { name: /Check for updates/ });
    check.focus();
    await act(async () => fireEvent.click(check));
    expect(bridge.calls.filter((c) => c.command === "check_for_updates")).toHaveLength(1);
    expect(screen.getByRole("dialog")).toHaveTextContent("Update available");
    expect(screen.getByRole("dialog").contains(document.activeElement)).toBe(true);
    fireEvent.keyDown(document.activeElement!, { key: "Escape" });
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(document.activeElement).toBe(check);
  });
});

describe("native events", () => {
  it.each([
    [{ count: 3 }, "Imported 3 file(s) into your vault."],
    [{ count: 3, note: "Imported from Drive." }, "Imported from Drive."],
    [{ count: "3", note: null }, "Import complete."],
    [null, "Import complete."],
  ])("import complete with %j says %j", (payload, text) => {
    expect(importCompleteText(payload)).toBe(text);
  });

  it("moves to Upload after an import, to Connections after a connection, and stays on an import error", async () => {
    const bridge = desktop();
    const alert = vi.spyOn(window, "alert");
    await start();
    await act(async () => bridge.emit("desktop-vault-import-complete", { count: 2 }));
    expect(screen.getByRole("alertdialog")).toHaveTextContent("Imported 2 file(s) into your vault.");
    expect(screen.getByRole("heading", { name: "Upload" })).toBeInTheDocument();
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "OK" })));
    await act(async () => bridge.emit("desktop-vault-import-error", { code: 1 }));
    expect(screen.getByRole("alertdialog")).toHaveTextContent("Desktop import failed.");
    expect(alert).not.toHaveBeenCalled();
    expect(screen.getByRole("heading", { name: "Upload" })).toBeInTheDocument();
    await act(async () => bridge.emit("desktop-integrations-connected", "github"));
    expect(screen.getByRole("heading", { name: "Connections" })).toBeInTheDocument();
  });

  it("reads the gate again after sign-in and lands on Home", async () => {
    let done = false;
    const bridge = desktop({ get_desktop_onboarding_done: () => done });
    await start();
    expect(screen.getByRole("heading", { name: "Welcome to Lirvex" })).toBeInTheDocument();
    done = true;
    await act(async () => bridge.emit("desktop-auth-complete", "ada@example.com"));
    expect(screen.getByRole("heading", { name: "Home" })).toBeInTheDocument();
  });

  it("ends every subscription when it goes away", async () => {
    const bridge = desktop();
    const { unmount } = render(<AppRoot />);
    await act(async () => {});
    const events = [
      "desktop-auth-complete",
      "desktop-auth-error",
      "desktop-vault-import-complete",
      "desktop-vault-import-error",
      "desktop-integrations-connected",
    ];
    expect(events.map(bridge.listeners)).toEqual([1, 1, 1, 1, 1]);
    unmount();
    expect(events.map(bridge.listeners)).toEqual([0, 0, 0, 0, 0]);
  });
});
