import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { accountLine, ConnectionsScreen } from "./ConnectionsScreen";
import { installBridge, type Handler } from "../test/fakeBridge";
import type { IntegrationStatus } from "../lib/types";

const tick = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));
let writeText: ReturnType<typeof vi.fn>;

beforeEach(() => {
  vi.useFakeTimers();
  writeText = vi.fn(() => Promise.resolve());
  Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
});
afterEach(() => vi.useRealTimers());

const unlinked: IntegrationStatus = { google_drive: { connected: false, account_label: null }, github: { connected: false, account_label: null } };

function native(over: Record<string, Handler> = {}) {
  return installBridge({
    get_mcp_install_status: () => ({ cursor_configured: true, claude_desktop_configured: false }),
    get_integration_status: () => unlinked,
    install_mcp_client: () => "Added lirvex to Cursor.",
    open_lirvex_web: () => null,
    get_mcp_config: () => ({ command: "/opt/lirvex/lirvex_desktop", args: ["--mcp"], env: {} }),
    ...over,
  });
}

async function mount() {
  render(<ConnectionsScreen />);
  await tick(0);
}

describe("Connections", () => {
  it("shows Configured from the install status and connect labels while integrations are unknown", async () => {
    native({
      get_integration_status: () => {
        throw "Sign in first";
      },
    });
    await mount();
    expect(screen.getByRole("button", { name: /Connect to Cursor/ })).toHaveTextContent("Configured");
    expect(screen.getByRole("button", { name: /Connect to Claude Desktop/ })).not.toHaveTextContent("Configured");
    expect(screen.getByRole("button", { name: /Connect Google Drive/ })).toBeInTheDocument();
    expect(screen.getByRole("button", { name: /Connect GitHub/ })).toBeInTheDocument();
    expect(screen.queryByTestId("account-labels")).toBeNull();
  });

  it("copies the trimmed Claude Code line, says so for 2.5 s, and re-reads the install status", async () => {
    const bridge = native({
      install_mcp_client: () => "Run this in a terminal:\n   claude mcp add lirvex -- /opt/l --mcp \nDone.",
    });
    await mount();
    await act(async () => fireEvent.click(screen.getByRole("button", { name: /Connect to Claude Code/ })));
    await tick(0);
    expect(writeText).toHaveBeenCalledWith("claude mcp add lirvex -- /opt/l --mcp");
    expect(bridge.calls.find((c) => c.command === "install_mcp_client")!.args).toEqual({ client: "claude-code" });
    expect(screen.getByRole("button", { name: /Command copied/ })).toBeInTheDocument();
    expect(screen.getByTestId("client-result")).toHaveTextContent("claude mcp add lirvex");
    expect(bridge.calls.filter((c) => c.command === "get_mcp_install_status")).toHaveLength(2);
    await tick(2499);
    expect(screen.getByRole("button", { name: /Command copied/ })).toBeInTheDocument();
    await tick(1);
    expect(screen.getByRole("button", { name: /Connect to Claude Code/ })).toBeInTheDocument();
  });

  it("keeps the line visible with a note when the clipboard refuses, and does not re-read", async () => {
    writeText.mockRejectedValueOnce(new Error("Write permission denied."));
    const bridge = native({ install_mcp_client: () => "claude mcp add lirvex -- /opt/l --mcp" });
    await mount();
    await act(async () => fireEvent.click(screen.getByRole("button", { name: /Connect to Claude Code/ })));
    await tick(0);
    expect(screen.getByTestId("client-result")).toHaveTextContent("claude mcp add lirvex -- /opt/l --mcp");
    expect(screen.getByTestId("copy-note")).toHaveTextContent("Write permission denied.");
    expect(screen.getByRole("button", { name: /Connect to Claude Code/ })).toBeEnabled();
    expect(bridge.calls.filter((c) => c.command === "get_mcp_install_status")).toHaveLength(1);
  });

  it("shows 'Could not connect' for a native failure, disabling the client buttons while it runs", async () => {
    let fail: (e: string) => void = () => {};
    const bridge = native();
    bridge.handlers.install_mcp_client = () => undefined;
    window.__LIRVEX_IPC__!.invoke = (command, args) => {
      bridge.calls.push({ command, args });
      if (command === "install_mcp_client") return new Promise((_, reject) => (fail = reject));
      return Promise.resolve(bridge.handlers[command]?.(args) ?? null);
    };
    await mount();
    await act(async () => fireEvent.click(screen.getByRole("button", { name: /Connect to Claude Desktop/ })));
    expect(screen.getByRole("button", { name: /Connecting…/ })).toBeDisabled();
    expect(screen.getByRole("button", { name: /Connect to Cursor/ })).toBeDisabled();
    expect(screen.getByRole("button", { name: /Connect GitHub/ })).toBeEnabled();
    await act(async () => fail("Config file is not a JSON object"));
    expect(screen.getByTestId("client-result")).toHaveTextContent(/^Could not connect: Config file is not a JSON object$/);
    expect(screen.getByRole("button", { name: /Connect to Cursor/ })).toBeEnabled();
  });

  it("opens a provider's import page and re-reads the integrations on window focus", async () => {
    let status = unlinked;
    const bridge = native({ get_integration_status: () => status });
    await mount();
    await act(async () => fireEvent.click(screen.getByRole("button", { name: /Connect GitHub/ })));
    expect(bridge.calls.find((c) => c.command === "open_lirvex_web")!.args).toEqual({
      path: "/desktop/import?provider=github&connect=github",
    });
    status = { ...unlinked, github: { connected: true, account_label: "ada-l" } };
    await act(async () => window.dispatchEvent(new Event("focus")));
    expect(screen.getByRole("button", { name: /Import from GitHub/ })).toHaveTextContent("Linked");
    expect(screen.getByTestId("account-labels")).toHaveTextContent(/^GitHub: ada-l$/);
  });

  it.each([
    [{ google_drive: { connected: true, account_label: "ada@x" }, github: { connected: true, account_label: "ada-l" } }, "Drive: ada@x · GitHub: ada-l"],
    [{ google_drive: { connected: true, account_label: "" }, github: { connected: true, account_label: "ada-l" } }, "GitHub: ada-l"],
    [{ google_drive: { connected: true, account_label: "ada@x" }, github: { connected: false, account_label: null } }, "Drive: ada@x"],
    [unlinked, null],
  ])("account line for %j", (status, line) => {
    expect(accountLine(status)).toBe(line);
  });

  it("builds, shows and copies the manual config, 'Copied!' for 2 s", async () => {
    native();
    await mount();
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Copy MCP config" })));
    await tick(0);
    expect(screen.getByTestId("mcp-snippet").textContent!.split("\n")).toHaveLength(11);
    expect(writeText).toHaveBeenCalledWith(screen.getByTestId("mcp-snippet").textContent);
    expect(screen.getByRole("button", { name: "Copied!" })).toBeInTheDocument();
    await tick(2000);
    expect(screen.getByRole("button", { name: "Copy MCP config" })).toBeInTheDocument();
  });
});
