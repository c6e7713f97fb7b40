import { act, fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { UpdateDialog } from "./UpdateDialog";
import { webLinks } from "../lib/commands";
import type { UpdateCheckResult } from "../lib/types";
import { UPDATER_PROGRESS_EVENT } from "../lib/updater";
import { installBridge } from "../test/fakeBridge";

const available: UpdateCheckResult = {
  current_version: "0.1.27",
  latest_version: "0.1.30",
  update_available: true,
  check_failed: false,
  notes: "Faster search.",
  download_url: "https://lirvex.app/releases/lirvex-0.1.30.deb",
};

const bar = () => (screen.getByRole("progressbar").firstElementChild as HTMLElement).style.width;

describe("UpdateDialog", () => {
  it.each([
    [{ ...available, update_available: false, check_failed: true, notes: "Could not reach update server. Try again when you are online." }, "Could not check", false],
    [{ ...available, update_available: false, latest_version: "0.1.27" }, "You're up to date", false],
    [available, "Update available", true],
  ])("for %j shows %j", (result, heading, offersUpdate) => {
    render(<UpdateDialog checking={false} result={result} onClose={() => {}} />);
    expect(screen.getByRole("heading")).toHaveTextContent(heading);
    expect(screen.getByText(/Current version/).textContent!.endsWith(". You're up to date")).toBe(heading === "You're up to date");
    expect(!!screen.queryByRole("button", { name: "Update & restart" })).toBe(offersUpdate);
  });

  it("installs a signed update with progress, 99 % before Finished, then restarts", async () => {
    let finish: (v: unknown) => void = () => {};
    const bridge = installBridge({ "plugin:updater|check": () => ({ version: "0.1.30" }), "plugin:process|restart": () => null });
    const invoke = window.__LIRVEX_IPC__!.invoke;
    window.__LIRVEX_IPC__!.invoke = (c, a) =>
      c === "plugin:updater|download_and_install" ? new Promise((r) => (finish = r)) : invoke(c, a);
    render(<UpdateDialog checking={false} result={available} onClose={() => {}} />);
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Update & restart" })));
    const send = (event: string, data?: object) => act(() => bridge.emit(UPDATER_PROGRESS_EVENT, { event, data }));
    send("Started", { contentLength: 1000 });
    expect(screen.getByText("Downloading update…")).toBeInTheDocument();
    expect(bar()).toBe("4%");
    send("Progress", { chunkLength: 500 });
    expect(bar()).toBe("50%");
    send("Progress", { chunkLength: 500 });
    expect(bar()).toBe("99%");
    expect(screen.getByRole("button", { name: "Updating…" })).toBeDisabled();
    expect(screen.getByRole("button", { name: "Close" })).toBeDisabled();
    send("Finished");
    expect(bar()).toBe("100%");
    expect(screen.getByText("Installing… the app will restart.")).toBeInTheDocument();
    await act(async () => finish(null));
    expect(bridge.calls.map((c) => c.command)).toContain("plugin:process|restart");
  });

  it("without a signed update downloads the installer and shows the native text", async () => {
    const bridge = installBridge({
      "plugin:updater|check": () => null,
      install_desktop_update: () => "Downloaded lirvex-update-lirvex-0.1.30.deb. Open the installer to finish updating, then quit this app.",
    });
    render(<UpdateDialog checking={false} result={available} onClose={() => {}} />);
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Update & restart" })));
    expect(bridge.calls.find((c) => c.command === "install_desktop_update")!.args).toEqual({ downloadUrl: available.download_url });
    expect(screen.getByTestId("update-message")).toHaveTextContent(/^Downloaded lirvex-update-lirvex-0.1.30.deb/);
    expect(screen.getByRole("button", { name: "Update & restart" })).toBeEnabled();
  });

  it("on a failure shows its text and opens the download page, also for an unusable address", async () => {
    const bridge = installBridge({
      "plugin:updater|check": () => {
        throw "plugin:updater|check is not available yet";
      },
      open_external_url: () => null,
    });
    render(<UpdateDialog checking={false} result={{ ...available, download_url: "ftp://x" }} onClose={() => {}} />);
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Update & restart" })));
    expect(screen.getByTestId("update-message")).toHaveTextContent("plugin:updater|check is not available yet");
    expect(bridge.calls.find((c) => c.command === "open_external_url")!.args).toEqual({ url: webLinks.download });
  });

  it("closes from the overlay but not from inside the card", () => {
    const onClose = vi.fn();
    render(<UpdateDialog checking result={null} onClose={onClose} />);
    fireEvent.click(screen.getByRole("heading"));
    expect(onClose).not.toHaveBeenCalled();
    fireEvent.click(screen.getByRole("dialog"));
    expect(onClose).toHaveBeenCalledTimes(1);
  });
});
