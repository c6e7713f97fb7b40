import { act, fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { DialogHost } from "./DialogHost";
import { LinkButton } from "./LinkButton";
import { webLinks } from "../lib/commands";
import { installBridge } from "../test/fakeBridge";

describe("LinkButton", () => {
  it("opens its address, and shows the native sentence when nothing opens it", async () => {
    const noMail = "No program on this computer opens mailto links. Install a mail program, or write to the address yourself.";
    let fails = false;
    const bridge = installBridge({
      open_external_url: () => {
        if (fails) throw noMail;
        return null;
      },
    });
    render(
      <>
        <LinkButton link="support">Support</LinkButton>
        <DialogHost />
      </>,
    );
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Support" })));
    expect(bridge.calls).toContainEqual({ command: "open_external_url", args: { url: webLinks.support } });
    expect(screen.queryByRole("alertdialog")).toBeNull();
    fails = true;
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Support" })));
    expect(screen.getByRole("alertdialog")).toHaveTextContent(noMail);
  });
});
