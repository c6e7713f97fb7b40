import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { UpdateDialog, restartFailedText, restartingText } from "./UpdateDialog";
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

  // A signed update whose download_and_install waits for the test; the updater's events are sent by hand.
  function signedUpdate(extra: Record<string, Handler> = {}) {
    let finish: (v: unknown) => void = () => {};
    let fail: (e: unknown) => void = () => {};
    const bridge = installBridge({ "plugin:updater|check": () => ({ version: "0.1.30" }), "plugin:process|restart": () => null, open_external_url: () => null, ...extra });
    const invoke = window.__LIRVEX_IPC__!.invoke;
    window.__LIRVEX_IPC__!.invoke = (c, a) => {
      if (c !== "plugin:updater|download_and_install") return invoke(c, a);
      bridge.calls.push({ command: c, args: a });
      return new Promise((resolve, reject) => ((finish = resolve), (fail = reject)));
    };
    const send = (event: string, data?: object) => act(() => bridge.emit(UPDATER_PROGRESS_EVENT, { event, data }));
    return { bridge, send, finish: (v: unknown) => act(async () => finish(v)), fail: (e: unknown) => act(async () => fail(e)) };
  }
  const percent = () => Number(screen.getByRole("progressbar").getAttribute("aria-valuenow"));
  const phase = () => screen.getByTestId("update-phase").textContent;

  it("shows the download and the package manager's phases as one bar that only rises, then restarts", async () => {
    const { bridge, send, finish } = signedUpdate();
    render(<UpdateDialog checking={false} result={available} onClose={() => {}} />);
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Update & restart" })));
    send("Started", { contentLength: 1000 });
    expect(phase()).toBe("Downloading update…");
    expect(bar()).toBe("4%");
    const seen: number[] = [];
    const steps: [string, object | undefined, string | null][] = [
      ["Progress", { chunkLength: 500 }, null],
      ["Progress", { chunkLength: 500 }, null],
      ["Finished", undefined, "Downloaded and verified. Preparing to install…"],
      // PackageKit restarts its count in every phase: cache load 0→100→50→100, then 0→96
      ["Installing", { percent: 0, phase: "waiting", message: "" }, "Waiting for another install to finish…"],
      ["Installing", { percent: 100, phase: "refreshing" }, "Refreshing the package lists…"],
      ["Installing", { percent: 50, phase: "refreshing" }, "Refreshing the package lists…"],
      ["Installing", { percent: 0, phase: "downloading", message: "Downloading" }, "Downloading"],
      ["Installing", { percent: 96, phase: "installing", message: "Installing" }, "Installing"],
      // an older build sends only the percent
      ["Installing", { percent: 30 }, "Installing update…"],
    ];
    for (const [event, data, text] of steps) {
      send(event, data);
      seen.push(percent());
      if (text) expect(phase()).toBe(text);
    }
    expect(seen).toEqual([...seen].sort((a, b) => a - b));
    expect(seen[1]).toBeLessThan(100);
    expect(Math.max(...seen)).toBeLessThan(100);
    expect(screen.getByRole("button", { name: "Updating…" })).toBeDisabled();
    expect(screen.getByRole("button", { name: "Close" })).toBeDisabled();
    expect(bridge.calls.map((c) => c.command)).not.toContain("plugin:process|restart");
    await finish(null);
    expect(bridge.calls.map((c) => c.command)).toContain("plugin:process|restart");
  });

  it("a failed restart after the install says the update is in place and what to do, without offering it again", async () => {
    const { bridge, finish } = signedUpdate({
      "plugin:process|restart": () => {
        throw "could not start /opt/lirvex/lirvex_desktop: No such file or directory";
      },
    });
    render(<UpdateDialog checking={false} result={available} onClose={() => {}} />);
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Update & restart" })));
    await finish(null);
    expect(screen.getByRole("heading")).toHaveTextContent("Update installed");
    expect(screen.getByTestId("update-message")).toHaveTextContent(restartFailedText("0.1.30"));
    expect(screen.getByText("could not start /opt/lirvex/lirvex_desktop: No such file or directory").closest("details")).not.toBeNull();
    expect(screen.queryByRole("button", { name: "Update & restart" })).toBeNull();
    expect(screen.getByRole("button", { name: "Close" })).toBeEnabled();
    // the update is in place: the download page would only offer it again
    expect(bridge.calls.map((c) => c.command)).not.toContain("open_external_url");
  });

  it("a restart that answers without replacing the process does not offer the update again", async () => {
    const { finish } = signedUpdate();
    render(<UpdateDialog checking={false} result={available} onClose={() => {}} />);
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Update & restart" })));
    await finish(null);
    expect(screen.getByTestId("update-message")).toHaveTextContent(restartingText("0.1.30"));
    expect(screen.queryByRole("button", { name: "Update & restart" })).toBeNull();
  });

  it("a failed install shows the sentence and the package manager's words below it", async () => {
    const { send, fail } = signedUpdate();
    render(<UpdateDialog checking={false} result={available} onClose={() => {}} />);
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Update & restart" })));
    const raw = "E: Unmet dependencies. Try 'apt --fix-broken install' with no packages";
    send("Installing", { percent: 10, phase: "installing", message: "Installing", detail: raw });
    await fail("The update could not be installed: another package it needs is missing.");
    expect(screen.getByTestId("update-message")).toHaveTextContent("The update could not be installed");
    expect(screen.getByText(raw).closest("details")).not.toBeNull();
    expect(screen.getByRole("button", { name: "Update & restart" })).toBeEnabled();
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

    // WebKitGTK names Shift+Tab by its code only.
    it("Shift+Tab as WebKitGTK sends it moves back inside the dialog", () => {
      openFrom();
      const [close, update] = [screen.getByRole("button", { name: "Close" }), screen.getByRole("button", { name: "Update & restart" })];
      close.focus();
      fireEvent.keyDown(close, { key: "Unidentified", code: "Tab", shiftKey: true });
      expect(document.activeElement).toBe(update);
      fireEvent.keyDown(update, { key: "Unidentified", code: "Tab", shiftKey: true });
      expect(document.activeElement).toBe(close);
    });

    it("while checking there is nothing to tab to: focus stays on the card, and Escape closes", () => {
      const { onClose } = openFrom({ checking: true, result: null });
      const focused = document.activeElement;
      expect(screen.getByRole("dialog").contains(focused)).toBe(true);
      fireEvent.keyDown(focused!, { key: "Tab" });
      expect(document.activeElement).toBe(focused);
      fireEvent.keyDown(focused!, { key: "Escape" });
      expect(onClose).toHaveBeenCalledTimes(1);
    });

    it("Escape closes when nothing runs and focus returns to the opener", () => {
      const { onClose, opener, view } = openFrom();
      fireEvent.keyDown(document.activeElement!, { key: "Escape" });
      expect(onClose).toHaveBeenCalledTimes(1);
      view.rerender(<UpdateDialog checking={false} result={null} onClose={onClose} />);
      expect(document.activeElement).toBe(opener);
    });

    // The web view blurs the pressed button once it is disabled: focus falls to the body, where keys must
    // still reach the dialog.
    it("after Update & restart focus stays in the dialog; Tab on the body still works, and the run keeps it open", async () => {
      installBridge();
      window.__LIRVEX_IPC__!.invoke = () => new Promise(() => {});
      const { onClose } = openFrom();
      const update = screen.getByRole("button", { name: "Update & restart" });
      update.focus();
      await act(async () => fireEvent.click(update));
      const dialog = screen.getByRole("dialog");
      expect(dialog.contains(document.activeElement)).toBe(true);
      // the blur as WebKitGTK does it
      await act(async () => (document.activeElement as HTMLElement).blur());
      expect(dialog.contains(document.activeElement)).toBe(true);
      document.body.focus();
      fireEvent.keyDown(document.body, { key: "Tab" });
      expect(dialog.contains(document.activeElement)).toBe(true);
      // Escape and the overlay leave the dialog up while the run goes on.
      fireEvent.keyDown(document.body, { key: "Escape" });
      fireEvent.click(dialog);
      expect(onClose).not.toHaveBeenCalled();
      expect(screen.getByRole("button", { name: "Updating…" })).toBeDisabled();
    });
  });
});
