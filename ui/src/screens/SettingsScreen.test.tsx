import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { DialogHost } from "../components/DialogHost";
import { SettingsScreen } from "./SettingsScreen";
import { installBridge, type Handler } from "../test/fakeBridge";

function native(over: Record<string, Handler> = {}) {
  let folders = ["/home/ada/Notes"];
  return installBridge({
    get_session: () => ({ email: "ada@example.com", logged_in: true, user_id: "u1" }),
    get_vault_path: () => "/home/ada/Vault",
    list_watch_folders: () => folders,
    get_app_version: () => "0.1.27",
    list_features: () => [],
    add_watch_folder: () => {
      folders = [...folders, "/srv/Papers"];
      return "/srv/Papers";
    },
    remove_watch_folder: ({ path }) => {
      folders = folders.filter((f) => f !== path);
      return null;
    },
    cancel_cloud_sync: () => null,
    logout: () => null,
    start_login: () => null,
    ...over,
  });
}

const props = () => ({ themeMode: "system" as const, onThemeChange: vi.fn(), onCheckUpdates: vi.fn(), onLogout: vi.fn() });

async function mount(p = props()) {
  await act(async () => render(<SettingsScreen {...p} />));
  return p;
}

// Lets a test hold a command's answer until it chooses.
function holdCommand(bridge: ReturnType<typeof native>, command: string) {
  const held: { resolve: (v: unknown) => void; reject: (e: unknown) => void } = { resolve: () => {}, reject: () => {} };
  const invoke = window.__LIRVEX_IPC__!.invoke;
  window.__LIRVEX_IPC__!.invoke = (c, args) => {
    if (c !== command) return invoke(c, args);
    bridge.calls.push({ command: c, args });
    return new Promise((resolve, reject) => Object.assign(held, { resolve, reject }));
  };
  return held;
}

describe("Settings", () => {
  it("runs a backup with progress and cancel, and shows the run's own message", async () => {
    const bridge = native();
    const held = holdCommand(bridge, "cloud_sync_now");
    await mount();
    await act(async () => fireEvent.click(screen.getByRole("button", { name: /Upload local → cloud/ })));
    const block = screen.getByTestId("cloud-progress");
    expect(block).toHaveTextContent("Starting upload…");
    expect(block).toHaveTextContent("0%");
    expect((within(block).getByRole("progressbar").firstElementChild as HTMLElement).style.width).toBe("4%");
    expect(screen.getByRole("button", { name: /Download cloud → local/ })).toBeDisabled();
    act(() => bridge.emit("cloud-sync-progress", { phase: "index", current: 3, total: 10, percent: 30, message: "Uploading text 3/10" }));
    expect(block).toHaveTextContent("Uploading text 3/10");
    expect(block).toHaveTextContent("30%");
    await act(async () => fireEvent.click(within(block).getByRole("button", { name: "Cancel" })));
    expect(bridge.calls.some((c) => c.command === "cancel_cloud_sync")).toBe(true);
    expect(block).toHaveTextContent("Cancelling… finishes the current file, then stops.");
    expect(block).toHaveTextContent("30%");
    await act(async () => held.resolve({ message: "Stopped after 3 of 10 files.", cancelled: true }));
    expect(screen.queryByTestId("cloud-progress")).toBeNull();
    expect(screen.getByTestId("cloud-result")).toHaveTextContent(/^Stopped after 3 of 10 files.$/);
    expect(screen.getByRole("button", { name: /Upload local → cloud/ })).toBeEnabled();
  });

  it.each([
    ["A cloud sync is already running", "A cloud sync is already running"],
    ["cloud_pull_now is not available yet", "cloud_pull_now is not available yet"],
    ["Cloud pull failed (401): expired", "Your session ended. Click Sign in again above, then retry cloud sync."],
  ])("a failed download %j shows %j", async (native_text, shown) => {
    native({
      cloud_pull_now: () => {
        throw native_text;
      },
    });
    await mount();
    await act(async () => fireEvent.click(screen.getByRole("button", { name: /Download cloud → local/ })));
    expect(screen.getByTestId("cloud-result")).toHaveTextContent(shown);
  });

  it("with the sign-in ended shows the notice and Sign in again instead of the cloud buttons", async () => {
    const bridge = native({
      get_session: () => ({ email: "ada@example.com", logged_in: true, user_id: "u1", session_ended: true }),
    });
    await mount();
    expect(screen.getByText(/Your sign-in ended, so cloud is paused/)).toBeInTheDocument();
    expect(screen.queryByRole("button", { name: /Upload local → cloud/ })).toBeNull();
    const again = screen.getAllByRole("button", { name: /Sign in again/ });
    expect(again).toHaveLength(2);
    await act(async () => fireEvent.click(again[1]));
    expect(bridge.calls.filter((c) => c.command === "start_login")).toHaveLength(1);
  });

  it("shows why Sign in could not start, as the onboarding does", async () => {
    native({
      get_session: () => ({ email: null, logged_in: false, user_id: null }),
      start_login: () => {
        throw "The setting LIRVEX_API_URL is not https";
      },
    });
    await mount();
    await act(async () => fireEvent.click(screen.getByRole("button", { name: /^Sign in$/ })));
    expect(screen.getByRole("alert")).toHaveTextContent(/^Sign-in failed: The setting LIRVEX_API_URL is not https$/);
  });

  it("adds and removes watch folders through the native pickers, and shows a refusal", async () => {
    const bridge = native();
    await mount();
    await act(async () => fireEvent.click(screen.getByRole("button", { name: /Add watch folder/ })));
    expect(screen.getAllByTestId("watch-folder").map((li) => li.textContent)).toEqual([
      "/home/ada/NotesRemove",
      "/srv/PapersRemove",
    ]);
    for (const li of screen.getAllByTestId("watch-folder")) {
      await act(async () => fireEvent.click(within(li).getByRole("button", { name: /Remove/ })));
    }
    expect(screen.getByText("No watch folders yet.")).toBeInTheDocument();
    expect(bridge.calls.filter((c) => c.command === "remove_watch_folder").map((c) => c.args)).toEqual([
      { path: "/home/ada/Notes" },
      { path: "/srv/Papers" },
    ]);
    bridge.handlers.add_watch_folder = () => {
      throw "That folder is already your vault. Use Change folder instead.";
    };
    await act(async () => fireEvent.click(screen.getByRole("button", { name: /Add watch folder/ })));
    expect(screen.getByRole("alert")).toHaveTextContent("That folder is already your vault.");
  });

  it("warns about a shared vault folder before showing it; a cancelled picker keeps the old path", async () => {
    let answer: unknown = null;
    native({ pick_vault_folder: () => answer });
    render(<DialogHost />);
    await mount();
    await act(async () => fireEvent.click(screen.getByRole("button", { name: /Change folder/ })));
    expect(screen.getByTestId("vault-path")).toHaveTextContent("/home/ada/Vault");
    answer = { path: "/srv/shared", shared_with_other_accounts: true };
    await act(async () => fireEvent.click(screen.getByRole("button", { name: /Change folder/ })));
    expect(screen.getByRole("alertdialog")).toHaveTextContent(/^This folder is already used by another Lirvex account/);
    expect(screen.getByTestId("vault-path")).toHaveTextContent("/home/ada/Vault");
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "OK" })));
    expect(screen.getByTestId("vault-path")).toHaveTextContent("/srv/shared");
  });

  it("signs out only when logout succeeds, and checks for updates through the shell", async () => {
    const bridge = native({
      logout: () => {
        throw "poisoned lock: another task failed inside";
      },
    });
    const p = await mount();
    await act(async () => fireEvent.click(screen.getByRole("button", { name: /Sign out/ })));
    expect(p.onLogout).not.toHaveBeenCalled();
    bridge.handlers.logout = () => null;
    await act(async () => fireEvent.click(screen.getByRole("button", { name: /Sign out/ })));
    expect(p.onLogout).toHaveBeenCalledTimes(1);
    fireEvent.click(screen.getByRole("button", { name: /Check for updates/ }));
    expect(p.onCheckUpdates).toHaveBeenCalledTimes(1);
    expect(screen.getByText("Version 0.1.27")).toBeInTheDocument();
  });

  it("shows the defaults when the reads fail, and the web list starts folded", async () => {
    installBridge({ list_features: () => [] });
    await mount();
    expect(screen.getByText("Not signed in")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: /^Sign in$/ })).toBeInTheDocument();
    expect(screen.getByText("No vault folder selected")).toBeInTheDocument();
    expect(screen.getByText("Version …")).toBeInTheDocument();
    const toggle = screen.getByRole("button", { name: "On the web" });
    expect(toggle).toHaveAttribute("aria-expanded", "false");
    fireEvent.click(toggle);
    expect(["Team", "Integrations", "Help", "Privacy"].map((n) => !!screen.getByRole("button", { name: n }))).toEqual([
      true,
      true,
      true,
      true,
    ]);
  });
});
