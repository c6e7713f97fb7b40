import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { DialogHost } from "./DialogHost";
import { askConfirm, showAlert } from "../lib/dialogs";

describe("the window's own questions and notices", () => {
  it("asks in the page: Cancel, Escape and the backdrop answer no, the named button yes", async () => {
    render(<DialogHost />);
    const opener = document.createElement("button");
    document.body.appendChild(opener);
    opener.focus();
    const answers: boolean[] = [];
    const ways: [string, () => void][] = [
      ["Cancel", () => fireEvent.click(screen.getByRole("button", { name: "Cancel" }))],
      ["Escape", () => fireEvent.keyDown(document.body, { key: "Escape" })],
      ["backdrop", () => fireEvent.click(screen.getByRole("alertdialog").parentElement!)],
      ["Delete", () => fireEvent.click(screen.getByRole("button", { name: "Delete" }))],
    ];
    for (const [, answer] of ways) {
      let asked!: Promise<boolean>;
      act(() => void (asked = askConfirm("Delete this file?", "Delete")));
      const dialog = screen.getByRole("alertdialog");
      expect(dialog).toHaveTextContent("Delete this file?");
      // a question starts on its safe answer
      expect(within(dialog).getByRole("button", { name: "Cancel" })).toHaveFocus();
      await act(async () => answer());
      answers.push(await asked);
      expect(screen.queryByRole("alertdialog")).toBeNull();
      expect(opener).toHaveFocus();
    }
    expect(answers).toEqual([false, false, false, true]);
    opener.remove();
  });

  it("shows notices one after another, each until dismissed, and keeps Tab inside", async () => {
    render(<DialogHost />);
    let firstDone = false;
    act(() => {
      void showAlert("Imported 2 file(s) into your vault.").then(() => (firstDone = true));
      void showAlert("Desktop import failed.");
    });
    expect(screen.getByRole("alertdialog")).toHaveTextContent("Imported 2 file(s)");
    expect(screen.getByRole("button", { name: "OK" })).toHaveFocus();
    fireEvent.keyDown(document.body, { key: "Tab" });
    expect(screen.getByRole("button", { name: "OK" })).toHaveFocus();
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "OK" })));
    expect(firstDone).toBe(true);
    expect(screen.getByRole("alertdialog")).toHaveTextContent("Desktop import failed.");
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "OK" })));
    expect(screen.queryByRole("alertdialog")).toBeNull();
  });
});
