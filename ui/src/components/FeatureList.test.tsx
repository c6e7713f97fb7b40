import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { FeatureList, QUEUED_TEXT } from "./FeatureList";
import { sampleFeatures } from "../lib/commands";
import type { FeatureInfo } from "../lib/types";
import { installBridge, type FakeBridge } from "../test/fakeBridge";

const feature = (over: Partial<FeatureInfo>): FeatureInfo => ({ ...sampleFeatures[4], ...over });
const video = (over: Partial<FeatureInfo> = {}) => feature({ id: "video", name: "Video & audio", ...over });

function row(name: string) {
  return screen.getAllByTestId("feature-row").find((r) => r.textContent!.includes(name))!;
}
const bar = (name: string) => within(row(name)).getByRole("progressbar");
const installButton = (name: string) => within(row(name)).getByRole("button");

// A bridge whose install_feature calls wait until the test settles them, one promise per call.
function pendingInstalls(list: () => FeatureInfo[]) {
  const bridge = installBridge({ list_features: list });
  const pending: { id: string; resolve: (v: unknown) => void; reject: (e: unknown) => void }[] = [];
  window.__LIRVEX_IPC__!.invoke = (command, args) => {
    bridge.calls.push({ command, args });
    if (command === "install_feature") {
      return new Promise((resolve, reject) => pending.push({ id: String(args.id), resolve, reject }));
    }
    try {
      return Promise.resolve(bridge.handlers[command](args));
    } catch (err) {
      return Promise.reject(err);
    }
  };
  return { bridge, pending };
}

const progress = (bridge: FakeBridge, payload: object) => act(() => bridge.emit("feature-install-progress", payload));

describe("FeatureList", () => {
  it.each([
    [{ included: true, ready: false }, "Included", "Ready"],
    [{ included: false, ready: true }, "Installed", "Ready"],
    [{ included: false, ready: false }, "About 8 MB download, 24 MB on disk", "Install"],
  ])("a feature %j reads %j and offers %j", async (over, label, action) => {
    installBridge({ list_features: () => [feature(over)] });
    await act(async () => render(<FeatureList />));
    const r = row("Text in images");
    expect(r).toHaveTextContent(label);
    if (action === "Install") expect(within(r).getByRole("button", { name: "Install" })).toBeEnabled();
    else expect(within(r).queryByRole("button")).toBeNull();
  });

  it("follows an install through its progress events, then shows the returned list", async () => {
    const { bridge, pending } = pendingInstalls(() => [feature({}), video()]);
    await act(async () => render(<FeatureList />));
    await act(async () => fireEvent.click(installButton("Text in images")));
    expect(row("Text in images")).toHaveTextContent("Starting…");
    expect((bar("Text in images").firstElementChild as HTMLElement).style.width).toBe("0%");
    progress(bridge, { id: "ocr", message: "Downloading tesseract…", percent: 42 });
    expect(row("Text in images")).toHaveTextContent("Downloading tesseract…");
    expect((bar("Text in images").firstElementChild as HTMLElement).style.width).toBe("42%");
    // a record of a feature this page is not installing moves nothing
    progress(bridge, { id: "video", message: "elsewhere", percent: 10 });
    expect(row("Video & audio")).not.toHaveTextContent("elsewhere");
    expect(within(row("Video & audio")).queryByRole("progressbar")).toBeNull();
    await act(async () => pending[0].resolve([feature({ ready: true, installed: true }), video()]));
    expect(row("Text in images")).toHaveTextContent("Installed");
    expect(within(row("Text in images")).queryByRole("progressbar")).toBeNull();
    expect(bridge.calls.find((c) => c.command === "install_feature")!.args).toEqual({ id: "ocr" });
  });

  it("names the phase and never moves the bar back when the package manager restarts its count", async () => {
    const { bridge } = pendingInstalls(() => [feature({})]);
    await act(async () => render(<FeatureList />));
    await act(async () => fireEvent.click(installButton("Text in images")));
    const cases: [object, string, number][] = [
      [{ phase: "waiting", percent: 5 }, "Waiting for another install to finish…", 5],
      [{ phase: "refreshing", percent: 30, message: "" }, "Refreshing the package lists…", 30],
      [{ phase: "downloading", percent: 12, message: "Downloading" }, "Downloading", 30],
      [{ phase: "installing", percent: 61, message: "Installing" }, "Installing", 61],
      [{ percent: 250 }, "Installing", 100],
    ];
    for (const [payload, text, percent] of cases) {
      progress(bridge, { id: "ocr", ...payload });
      expect(within(row("Text in images")).getByText(text)).toBeInTheDocument();
      expect(bar("Text in images")).toHaveAttribute("aria-valuenow", String(percent));
    }
  });

  it("queues a second install behind the running one and starts it when that one ends", async () => {
    const { bridge, pending } = pendingInstalls(() => [feature({}), video()]);
    await act(async () => render(<FeatureList />));
    await act(async () => fireEvent.click(installButton("Text in images")));
    await act(async () => fireEvent.click(installButton("Video & audio")));
    expect(row("Video & audio")).toHaveTextContent(QUEUED_TEXT);
    expect(within(row("Video & audio")).getByRole("button", { name: "Queued" })).toBeDisabled();
    expect(pending.map((p) => p.id)).toEqual(["ocr"]);
    await act(async () => pending[0].resolve([feature({ ready: true }), video()]));
    expect(pending.map((p) => p.id)).toEqual(["ocr", "video"]);
    expect(row("Video & audio")).toHaveTextContent("Starting…");
    progress(bridge, { id: "video", message: "Installing", percent: 20 });
    expect(bar("Video & audio")).toHaveAttribute("aria-valuenow", "20");
  });

  it("shows a failure at its own row in plain words, the package manager's words behind Details", async () => {
    const { bridge, pending } = pendingInstalls(() => [feature({}), video()]);
    await act(async () => render(<FeatureList />));
    await act(async () => fireEvent.click(installButton("Video & audio")));
    const raw = "E: Could not get lock /var/lib/dpkg/lock-frontend. It is held by process 4242 (apt-get)";
    progress(bridge, { id: "video", message: "Another program is installing software. Try again when it has finished.", percent: 10, detail: raw });
    await act(async () => pending[0].reject("Another program is installing software. Try again when it has finished."));
    const alert = within(row("Video & audio")).getByRole("alert");
    expect(alert).toHaveTextContent("Another program is installing software.");
    expect(alert.querySelector("details summary")).toHaveTextContent("Details");
    expect(alert.querySelector("details pre")).toHaveTextContent(raw);
    expect(within(row("Text in images")).queryByRole("alert")).toBeNull();
    // Install again clears the failure and starts over
    await act(async () => fireEvent.click(within(row("Video & audio")).getByRole("button", { name: "Install" })));
    expect(within(row("Video & audio")).queryByRole("alert")).toBeNull();
    expect(pending.map((p) => p.id)).toEqual(["video", "video"]);
  });

  it("a failure whose text already holds the detail shows no Details; a failed install reloads the list", async () => {
    let ready = false;
    const bridge = installBridge({
      list_features: () => [feature({ ready })],
      install_feature: () => {
        ready = true;
        throw "Download failed (503)";
      },
    });
    await act(async () => render(<FeatureList compact />));
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Install" })));
    expect(within(row("Text in images")).getByRole("alert")).toHaveTextContent("Download failed (503)");
    expect(row("Text in images").querySelector("details")).toBeNull();
    expect(row("Text in images")).toHaveTextContent("Installed");
    expect(bridge.calls.filter((c) => c.command === "list_features")).toHaveLength(2);
  });

  it("keeps an install across leaving the screen: progress, queue and a failure that came meanwhile", async () => {
    const { bridge, pending } = pendingInstalls(() => [feature({}), video()]);
    const first = await act(async () => render(<FeatureList />));
    await act(async () => fireEvent.click(installButton("Text in images")));
    await act(async () => fireEvent.click(installButton("Video & audio")));
    progress(bridge, { id: "ocr", message: "Downloading", percent: 35 });
    first.unmount();
    // away from the screen the install goes on
    progress(bridge, { id: "ocr", message: "Installing", percent: 70 });
    const second = await act(async () => render(<FeatureList compact />));
    expect(row("Text in images")).toHaveTextContent("Installing");
    expect(bar("Text in images")).toHaveAttribute("aria-valuenow", "70");
    expect(installButton("Text in images")).toBeDisabled();
    expect(row("Video & audio")).toHaveTextContent(QUEUED_TEXT);
    second.unmount();
    await act(async () => pending[0].reject("The install was not authorized."));
    await act(async () => render(<FeatureList />));
    expect(within(row("Text in images")).getByRole("alert")).toHaveTextContent("The install was not authorized.");
    expect(row("Video & audio")).toHaveTextContent("Starting…");
  });

  it("offers the developer details behind a How line, and none for a row without them", async () => {
    installBridge({
      list_features: () => [feature({ how: "Installs tesseract-ocr through the system's package manager." }), video()],
    });
    await act(async () => render(<FeatureList />));
    const how = row("Text in images").querySelector("details.feature-how")!;
    expect(how.querySelector("summary")).toHaveTextContent("How");
    expect(how).not.toHaveAttribute("open");
    expect(how).toHaveTextContent("tesseract-ocr");
    expect(row("Video & audio").querySelector("details")).toBeNull();
  });

  it("says 'Could not load features' when the list fails without text, and an empty list shows nothing", async () => {
    installBridge({
      list_features: () => {
        throw "";
      },
    });
    const { unmount } = await act(async () => render(<FeatureList />));
    expect(screen.getByRole("alert")).toHaveTextContent("Could not load features");
    unmount();
    installBridge({ list_features: () => [] });
    const { container } = await act(async () => render(<FeatureList />));
    expect(container.querySelectorAll("[data-testid=feature-row], [role=alert]")).toHaveLength(0);
  });
});
