import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { UpdateDialog } from "./UpdateDialog";
import { webLinks } from "../lib/commands";
import type { UpdateCheckResult } from "../lib/types";
import { UPDATER_PROGRESS_EVENT } from "../lib/updater";
import { installBridge, type Handler } from "../test/fakeBridge";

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
    // the package manager's own progress
    send("Installing", { percent: 30 });
    expect(bar()).toBe("30%");
    expect(bridge.calls.map((c) => c.command)).not.toContain("plugin:process|restart");
    await act(async () => finish(null));
    expect(bridge.calls.map((c) => c.command)).toContain("plugin:process|restart");
  });

  it("a signed update handed to the installer shows where it went and does not restart", async () => {
    const road = "Downloaded lirvex-update-lirvex_0.1.30_amd64.deb. Open the installer to finish updating, then quit this app.";
    const bridge = installBridge({
      "plugin:updater|check": () => ({ rid: 1 }),
      "plugin:updater|download_and_install": () => road,
      "plugin:process|restart": () => null,
      open_external_url: () => null,
    });
    render(<UpdateDialog checking={false} result={available} onClose={() => {}} />);
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Update & restart" })));
    expect(screen.getByTestId("update-message")).toHaveTextContent(road);
    const commands = bridge.calls.map((c) => c.command);
    expect(commands).not.toContain("plugin:process|restart");
    expect(commands).not.toContain("open_external_url");
    expect(commands).not.toContain("install_desktop_update");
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

  // The package address is never opened in the browser: it may be the very file just refused.
  it.each([
    ["the updater's check fails", { "plugin:updater|check": () => { throw "plugin:updater|check is not available yet"; } }, "plugin:updater|check is not available yet"],
    ["the signature is refused", { "plugin:updater|check": () => ({ rid: 1 }), "plugin:updater|download_and_install": () => { throw "Update refused: signature does not match the file"; } }, "Update refused: signature does not match the file"],
    ["the installer download fails", { "plugin:updater|check": () => null, install_desktop_update: () => { throw "Download failed (404 Not Found)"; } }, "Download failed (404 Not Found)"],
  ] as [string, Record<string, Handler>, string][])("when %s shows the text and opens the download page", async (_, handlers, text) => {
    for (const download_url of [available.download_url, "ftp://x"]) {
      const bridge = installBridge({ ...handlers, open_external_url: () => null });
      const { unmount } = render(<UpdateDialog checking={false} result={{ ...available, download_url }} onClose={() => {}} />);
      await act(async () => fireEvent.click(screen.getByRole("button", { name: "Update & restart" })));
      expect(screen.getByTestId("update-message")).toHaveTextContent(text);
      expect(bridge.calls.filter((c) => c.command === "open_external_url").map((c) => c.args)).toEqual([{ url: webLinks.download }]);
      unmount();
    }
  });

  it("closes from the overlay but not from inside the card", () => {
    const onClose = vi.fn();
    render(<UpdateDialog checking result={null} onClose={onClose} />);
    fireEvent.click(screen.getByRole("heading"));
    expect(onClose).not.toHaveBeenCalled();
    fireEvent.click(screen.getByRole("dialog"));
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  describe("keyboard", () => {
    afterEach(() => document.querySelectorAll("[data-opener]").forEach((e) => e.remove()));

    // An opener outside the dialog, as the Settings button is.
    function openFrom(props: Partial<Parameters<typeof UpdateDialog>[0]> = {}) {
      const onClose = vi.fn();
      const opener = document.createElement("button");
      opener.dataset.opener = "";
      document.body.appendChild(opener);
      opener.focus();
      const view = render(<UpdateDialog checking={false} result={available} onClose={onClose} {...props} />);
      return { onClose, opener, view };
    }

    it("moves focus into the dialog and keeps Tab inside it both ways", () => {
      const { opener } = openFrom();
      const dialog = screen.getByRole("dialog");
      expect(dialog.contains(document.activeElement)).toBe(true);
      const [close, update] = [screen.getByRole("button", { name: "Close" }), screen.getByRole("button", { name: "Update & restart" })];
      fireEvent.keyDown(document.activeElement!, { key: "Tab" });
      expect(document.activeElement).toBe(close);
      update.focus();
      fireEvent.keyDown(update, { key: "Tab" });
      expect(document.activeElement).toBe(close);
      fireEvent.keyDown(close, { key: "Tab", shiftKey: true });
      expect(document.activeElement).toBe(update);
      expect(document.activeElement).not.toBe(opener);
    });

    it("while checking there is nothing to tab to: focus stays on the card and Escape does not close", () => {
      const { onClose } = openFrom({ checking: true, result: null });
      const focused = document.activeElement;
      expect(screen.getByRole("dialog").contains(focused)).toBe(true);
      fireEvent.keyDown(focused!, { key: "Tab" });
      expect(document.activeElement).toBe(focused);
      fireEvent.keyDown(focused!, { key: "Escape" });
      expect(onClose).not.toHaveBeenCalled();
    });

    it("Escape closes when nothing runs and focus returns to the opener", () => {
      const { onClose, opener, view } = openFrom();
      fireEvent.keyDown(document.activeElement!, { key: "Escape" });
      expect(onClose).toHaveBeenCalledTimes(1);
      view.rerender(<UpdateDialog checking={false} result={null} onClose={onClose} />);
      expect(document.activeElement).toBe(opener);
    });

    it("Escape does not close while an update runs", async () => {
      installBridge();
      window.__LIRVEX_IPC__!.invoke = () => new Promise(() => {});
      const { onClose } = openFrom();
      await act(async () => fireEvent.click(screen.getByRole("button", { name: "Update & restart" })));
      fireEvent.keyDown(screen.getByRole("dialog"), { key: "Escape" });
      expect(onClose).not.toHaveBeenCalled();
    });
  });
});
