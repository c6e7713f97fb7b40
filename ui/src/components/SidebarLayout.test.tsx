import { fireEvent, render, screen, within } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { SidebarLayout } from "./SidebarLayout";
import { installBridge } from "../test/fakeBridge";

function setup(email: string | null = "ada@example.com") {
  const props = { onNavigate: vi.fn(), onThemeChange: vi.fn() };
  render(
    <SidebarLayout route="search" email={email} themeMode="dark" {...props}>
      <p>screen</p>
    </SidebarLayout>,
  );
  return props;
}

describe("sidebar", () => {
  it("lists the screens in order, marks the current one and navigates", () => {
    const { onNavigate } = setup();
    const nav = screen.getByRole("navigation", { name: "Main" });
    const labels = within(nav)
      .getAllByRole("button")
      .map((b) => b.textContent);
    expect(labels).toEqual(["Home", "Upload", "Connections", "Search", "Features", "Settings", "Team", "Integrations"]);
    expect(within(nav).getByRole("button", { name: "Search" })).toHaveAttribute("aria-current", "page");
    expect(within(nav).getByRole("button", { name: "Home" })).not.toHaveAttribute("aria-current");
    fireEvent.click(within(nav).getByRole("button", { name: "Settings" }));
    expect(onNavigate).toHaveBeenCalledWith("settings");
  });

  it("opens the web links through the native side", () => {
    const bridge = installBridge({ open_external_url: () => null });
    setup();
    fireEvent.click(screen.getByRole("button", { name: "Team" }));
    fireEvent.click(screen.getByRole("button", { name: "Email support" }));
    expect(bridge.calls).toEqual([
      { command: "open_external_url", args: { url: "https://lirvex.app/team" } },
      { command: "open_external_url", args: { url: "mailto:support@lirvex.app" } },
    ]);
  });

  it("shows the theme control bound to the mode, and the account only with an e-mail", () => {
    const { onThemeChange } = setup(null);
    const group = screen.getByRole("group", { name: "Appearance" });
    const pressed = within(group)
      .getAllByRole("button")
      .map((b) => [b.textContent, b.getAttribute("data-active"), b.getAttribute("aria-pressed")]);
    expect(pressed).toEqual([
      ["Light", "false", "false"],
      ["Dark", "true", "true"],
      ["Auto", "false", "false"],
    ]);
    fireEvent.click(within(group).getByRole("button", { name: "Auto" }));
    expect(onThemeChange).toHaveBeenCalledWith("system");
    expect(screen.queryByText("Signed in as")).toBeNull();
    expect(screen.queryByRole("button", { name: "Email support" })).toBeNull();
  });

  it("opens each screen at its top, not at the previous screen's scroll position", () => {
    const props = { onNavigate: vi.fn(), onThemeChange: vi.fn(), email: null, themeMode: "light" as const };
    const { rerender, container } = render(
      <SidebarLayout route="settings" {...props}>
        <p>settings</p>
      </SidebarLayout>,
    );
    const main = container.querySelector("main")!;
    main.scrollTop = 640;
    rerender(
      <SidebarLayout route="features" {...props}>
        <p>features</p>
      </SidebarLayout>,
    );
    expect(main.scrollTop).toBe(0);
  });
});
