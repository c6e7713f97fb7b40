import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { FeatureList } from "./FeatureList";
import { sampleFeatures } from "../lib/commands";
import type { FeatureInfo } from "../lib/types";
import { installBridge } from "../test/fakeBridge";

const feature = (over: Partial<FeatureInfo>): FeatureInfo => ({ ...sampleFeatures[4], ...over });

function row(name: string) {
  return screen.getAllByTestId("feature-row").find((r) => r.textContent!.includes(name))!;
}

describe("FeatureList", () => {
  it.each([
    [{ included: true, ready: false }, "Included", "Ready"],
    [{ included: false, ready: true }, "Installed", "Ready"],
    [{ included: false, ready: false }, "About 40 MB", "Install"],
  ])("a feature %j reads %j and offers %j", async (over, label, action) => {
    installBridge({ list_features: () => [feature(over)] });
    await act(async () => render(<FeatureList />));
    const r = row("Text in images");
    expect(r).toHaveTextContent(label);
    if (action === "Install") expect(within(r).getByRole("button", { name: "Install" })).toBeEnabled();
    else expect(within(r).queryByRole("button")).toBeNull();
  });

  it("follows an install through its progress events, then shows the returned list", async () => {
    let finish: (v: unknown) => void = () => {};
    const bridge = installBridge({ list_features: () => [feature({}), feature({ id: "video", name: "Video & audio" })] });
    window.__LIRVEX_IPC__!.invoke = (command, args) => {
      bridge.calls.push({ command, args });
      if (command === "install_feature") return new Promise((r) => (finish = r));
      return Promise.resolve(bridge.handlers[command](args));
    };
    await act(async () => render(<FeatureList />));
    await act(async () => fireEvent.click(within(row("Text in images")).getByRole("button", { name: "Install" })));
    expect(row("Text in images")).toHaveTextContent("Starting…");
    expect(within(row("Video & audio")).getByRole("button", { name: "Install" })).toBeDisabled();
    const bar = () => within(row("Text in images")).getByRole("progressbar").firstElementChild as HTMLElement;
    expect(bar().style.width).toBe("0%");
    act(() => bridge.emit("feature-install-progress", { id: "ocr", message: "Downloading tesseract…", percent: 42 }));
    expect(row("Text in images")).toHaveTextContent("Downloading tesseract…");
    expect(bar().style.width).toBe("42%");
    // a record of another feature is kept but not shown in this row
    act(() => bridge.emit("feature-install-progress", { id: "video", message: "elsewhere", percent: 10 }));
    expect(within(row("Text in images")).queryByRole("progressbar")).toBeNull();
    expect(row("Video & audio")).not.toHaveTextContent("elsewhere");
    await act(async () => finish([feature({ ready: true, installed: true }), feature({ id: "video", name: "Video & audio" })]));
    expect(row("Text in images")).toHaveTextContent("Installed");
    expect(within(row("Video & audio")).getByRole("button", { name: "Install" })).toBeEnabled();
    expect(bridge.calls.find((c) => c.command === "install_feature")!.args).toEqual({ id: "ocr" });
  });

  it("shows a failed install's native text and reloads the list", async () => {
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
    expect(screen.getByRole("alert")).toHaveTextContent("Download failed (503)");
    expect(row("Text in images")).toHaveTextContent("Installed");
    expect(bridge.calls.filter((c) => c.command === "list_features")).toHaveLength(2);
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
