import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { HomeScreen, recentFiles } from "./HomeScreen";
import { idleStatus, installVault, NOW, vaultFile } from "../test/fakeBridge";

const tick = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));

const vault = installVault;

beforeEach(() => vi.useFakeTimers({ now: NOW * 1000 }));
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const tile = (label: string) => screen.getByTestId(`tile-${label}`).textContent;

describe("Home", () => {
  it("counts by status and lists the six newest, falling back to the update time", async () => {
    const files = [
      vaultFile("a.md", { status: "pending", created_at: NOW - 10 }),
      vaultFile("b.md", { status: "processing", created_at: NOW - 20 }),
      vaultFile("c.md", { status: "error", created_at: NOW - 30 }),
      vaultFile("d.md", { created_at: NOW - 40 }),
      vaultFile("e.md", { created_at: 0, updated_at: NOW - 5 }),
      vaultFile("f.md", { created_at: NOW - 50 }),
      vaultFile("g.md", { created_at: NOW - 60 }),
    ];
    vault(files);
    render(<HomeScreen onNavigate={() => {}} />);
    await tick(0);
    expect([tile("In vault"), tile("Done"), tile("Working"), tile("Errors")]).toEqual(["7", "4", "2", "1"]);
    const rows = [...document.querySelectorAll(".recent-row")].map((r) => r.textContent);
    expect(rows).toEqual(["eDone", "aPending", "bProcessing", "cError", "dDone", "fDone"]);
  });

  it("keeps the listing order for equal added times", () => {
    const files = ["x.md", "y.md", "z.md"].map((n) => vaultFile(n, { created_at: NOW }));
    expect(recentFiles(files).map((f) => f.name)).toEqual(["x.md", "y.md", "z.md"]);
  });

  it.each([
    [{ idle: false, queue_depth: 2, active_file: null }, "Indexing files…"],
    [{ idle: false, queue_depth: 0, active_file: "scan.pdf" }, "Indexing scan.pdf…"],
    [{ idle: true, queue_depth: 0, active_file: null }, null],
  ])("indexer %j shows %j", async (status, line) => {
    vault([], { get_indexer_status: () => ({ ...idleStatus(), ...status }) });
    render(<HomeScreen onNavigate={() => {}} />);
    await tick(0);
    if (line) expect(screen.getByText(line)).toBeInTheDocument();
    else expect(screen.queryByText(/^Indexing/)).toBeNull();
    expect(screen.getByText("Nothing indexed yet. Add PDFs, images, or video from Upload.")).toBeInTheDocument();
  });

  it("Add files refreshes and goes to Upload; a failure stays on Home and shows the native text", async () => {
    let fail = false;
    vault([], {
      add_files_from_picker: () => {
        if (fail) throw "Choose a vault folder first (onboarding or Upload → Vault).";
        return 2;
      },
    });
    const onNavigate = vi.fn();
    render(<HomeScreen onNavigate={onNavigate} />);
    await tick(0);
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Add files" })));
    expect(onNavigate).toHaveBeenCalledWith("documents");
    onNavigate.mockClear();
    fail = true;
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Add files" })));
    expect(onNavigate).not.toHaveBeenCalled();
    expect(screen.getByRole("alert")).toHaveTextContent("Choose a vault folder first (onboarding or Upload → Vault).");
  });

  it("Change vault: a cancelled picker refreshes the list without an alert", async () => {
    const bridge = vault([], { pick_vault_folder: () => null });
    const alert = vi.spyOn(window, "alert").mockImplementation(() => {});
    render(<HomeScreen onNavigate={() => {}} />);
    await tick(0);
    const before = bridge.calls.filter((c) => c.command === "list_files").length;
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Change vault" })));
    expect(bridge.calls.filter((c) => c.command === "list_files").length).toBe(before + 1);
    expect(alert).not.toHaveBeenCalled();
    expect(screen.queryByRole("alertdialog")).toBeNull();
  });

  it("routes its buttons", async () => {
    vault([]);
    const onNavigate = vi.fn();
    render(<HomeScreen onNavigate={onNavigate} />);
    await tick(0);
    for (const [label, route] of [
      ["Upload", "documents"],
      ["All files", "documents"],
      ["Features", "features"],
      ["Open Features", "features"],
      ["Connect AI", "connections"],
    ]) {
      fireEvent.click(screen.getByRole("button", { name: label }));
      expect(onNavigate).toHaveBeenLastCalledWith(route);
    }
  });
});
