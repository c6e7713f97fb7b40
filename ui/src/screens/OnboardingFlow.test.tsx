import { act, fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { OnboardingFlow, routeStep, toggleTool } from "./OnboardingFlow";
import { installBridge, type Handler } from "../test/fakeBridge";

function native(over: Record<string, Handler> = {}) {
  return installBridge({
    get_session: () => ({ email: "ada@example.com", logged_in: true, user_id: "u1" }),
    get_vault_path: () => null,
    get_desktop_onboarding_done: () => false,
    submit_desktop_onboarding: () => null,
    pick_vault_folder: () => ({ path: "/home/ada/Vault", shared_with_other_accounts: false }),
    start_login: () => null,
    list_features: () => [],
    ...over,
  });
}

async function mount() {
  const props = { themeMode: "light" as const, onThemeChange: vi.fn(), onComplete: vi.fn() };
  await act(async () => render(<OnboardingFlow {...props} />));
  return props;
}

const heading = () => screen.getByRole("heading", { level: 2 }).textContent;
const press = (name: string | RegExp) => act(async () => fireEvent.click(screen.getByRole("button", { name })));

describe("Onboarding", () => {
  it.each([
    [false, false, null, "auth"],
    [false, true, "/v", "auth"],
    [true, false, "/v", "reason"],
    [true, true, null, "vault"],
    [true, true, "", "vault"],
    [true, true, "/v", "done"],
  ])("signed in %s, done %s, vault %j starts at %s", (loggedIn, done, vault, step) => {
    expect(routeStep(loggedIn, done, vault)).toBe(step);
  });

  it("toggles tools, a new one at the end", () => {
    expect(toggleTool(toggleTool(toggleTool([], "Claude Code"), "Cursor"), "Claude Code")).toEqual(["Cursor"]);
    expect(toggleTool(["Cursor"], "Gemini")).toEqual(["Cursor", "Gemini"]);
  });

  it("walks every question, sends the answers, picks the vault and completes", async () => {
    const bridge = native();
    const props = await mount();
    expect(heading()).toBe("Why Lirvex?");
    expect(screen.getByRole("button", { name: "Continue" })).toBeDisabled();
    await press("Store specs, docs, and screenshots");
    await press("Continue");
    expect(heading()).toBe("Your AI stack");
    await press("Claude Code");
    await press("Cursor");
    await press("Claude Code");
    await press("Continue");
    await press("Team");
    await press("Continue");
    expect(heading()).toBe("How did you find us?");
    await press("Product Hunt");
    await press("Continue");
    expect(bridge.calls.find((c) => c.command === "submit_desktop_onboarding")!.args).toEqual({
      reason: "Store specs, docs, and screenshots",
      audience: "Team",
      aiTools: ["Cursor"],
      referralSource: "Product Hunt",
      skipped: false,
    });
    expect(heading()).toBe("Appearance");
    await press("Dark");
    expect(props.onThemeChange).toHaveBeenCalledWith("dark");
    expect(heading()).toBe("Appearance");
    await press("Continue");
    await press("Choose folder");
    expect(heading()).toBe("Choose features");
    await press("Continue");
    expect(props.onComplete).toHaveBeenCalledTimes(1);
  });

  it("after Continue or Back the keyboard starts at the new step's heading, not on a footer button", async () => {
    native();
    await mount();
    const focusedHeading = () => (document.activeElement?.tagName === "H2" ? document.activeElement.textContent : null);
    await press("Other");
    const go = screen.getByRole("button", { name: "Continue" });
    go.focus();
    await act(async () => fireEvent.click(go));
    expect(focusedHeading()).toBe("Your AI stack");
    await press("Gemini");
    await press("Continue");
    expect(focusedHeading()).toBe("Who are you?");
    await press("Back");
    expect(focusedHeading()).toBe("Your AI stack");
  });

  it("goes on to the theme step when sending the answers fails", async () => {
    native({
      get_desktop_onboarding_done: () => false,
      submit_desktop_onboarding: () => {
        throw "Your session ended. Sign in again to use cloud.";
      },
    });
    vi.spyOn(console, "error").mockImplementation(() => {});
    await mount();
    for (const step of ["Other", "Continue", "Gemini", "Continue", "Business", "Continue", "YouTube", "Continue"]) {
      await press(step);
    }
    expect(heading()).toBe("Appearance");
  });

  it("a finished account without a vault starts at the vault step; cancel stays, a picker failure says so", async () => {
    const bridge = native({ get_desktop_onboarding_done: () => true, pick_vault_folder: () => null });
    await mount();
    expect(heading()).toBe("Choose vault folder");
    await press("Choose folder");
    expect(heading()).toBe("Choose vault folder");
    expect(screen.queryByRole("alert")).toBeNull();
    bridge.handlers.pick_vault_folder = () => {
      throw "Sign in first";
    };
    await press("Choose folder");
    expect(screen.getByRole("alert")).toHaveTextContent(/^Could not select folder: Sign in first$/);
    await press("Back");
    expect(heading()).toBe("Appearance");
  });

  it("signs in through the browser: a failed start, an auth error event, then completion by the event", async () => {
    let session = { email: null as string | null, logged_in: false, user_id: null as string | null };
    const bridge = native({
      get_session: () => session,
      start_login: () => {
        throw "start_login is not available yet";
      },
    });
    const props = await mount();
    expect(heading()).toBe("Sign in or create an account");
    await press("Log in / Sign up");
    expect(screen.getByRole("alert")).toHaveTextContent(/^Sign-in failed: start_login is not available yet$/);
    act(() => bridge.emit("desktop-auth-error", ""));
    expect(screen.getByRole("alert")).toHaveTextContent("Sign-in failed. Close the browser tab and try again.");
    session = { email: "ada@example.com", logged_in: true, user_id: "u1" };
    bridge.handlers.get_desktop_onboarding_done = () => true;
    bridge.handlers.get_vault_path = () => "/home/ada/Vault";
    await act(async () => bridge.emit("desktop-auth-complete", "ada@example.com"));
    expect(props.onComplete).toHaveBeenCalledTimes(1);
  });

  it("a failed exchange shows the plain sentence, the library's words under Details, and the keyboard is back on the button", async () => {
    const bridge = native({ get_session: () => ({ email: null, logged_in: false, user_id: null }), start_login: () => null });
    await mount();
    const button = screen.getByRole("button", { name: "Log in / Sign up" });
    button.focus();
    await press("Log in / Sign up");
    // what WebKitGTK does to a button while it is disabled
    button.blur();
    expect(document.activeElement).toBe(document.body);
    const sentence = "The sign-in could not finish: the Lirvex service could not be reached.";
    act(() => bridge.emit("desktop-auth-error", `${sentence}\n\nDetails: Failed to connect to 127.0.0.1 port 9`));
    expect(screen.getByRole("alert")).toHaveTextContent(new RegExp(`^${sentence}$`));
    expect(screen.getByText("Failed to connect to 127.0.0.1 port 9").closest("details")).not.toBeNull();
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "Log in / Sign up" }));
  });

  it("marks the current step in the indicator", async () => {
    native({ get_session: () => ({ email: null, logged_in: false, user_id: null }) });
    const { container } = render(
      <OnboardingFlow themeMode="light" onThemeChange={() => {}} onComplete={() => {}} />,
    );
    await act(async () => {});
    const bars = [...container.querySelectorAll<HTMLElement>(".step-bar")];
    expect(bars.map((b) => b.style.width)).toEqual(["28px", ...Array(7).fill("10px")]);
    expect(bars.filter((b) => b.style.background === "var(--primary)")).toHaveLength(1);
  });
});
