import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { FileList, renamePlan, renameTarget } from "./FileList";
import { NOW, vaultFile } from "../test/fakeBridge";
import type { VaultFile } from "../lib/types";

function setup(files: VaultFile[], over: Partial<Parameters<typeof FileList>[0]> = {}) {
  const props = {
    files,
    onDelete: vi.fn(),
    onRename: vi.fn((_id: string, _name: string) => Promise.resolve()),
    onReveal: vi.fn(),
    onOpenFeatures: vi.fn(),
    ...over,
  };
  const view = render(<FileList {...props} />);
  return { ...props, ...view };
}

const row = (text: string) => screen.getAllByTestId("file-row").find((r) => r.textContent!.includes(text))!;

afterEach(() => vi.useRealTimers());

describe("rename follows the native naming rule", () => {
  it.each([
    // stored name, text shown in the dialog, fixed suffix, typed, sent
    ["notes.md", "notes", "", "My plan", "My plan.md"],
    ["notes.md", "notes", "", "report.md", "report.md"],
    ["notes.md", "notes", "", "Report.MD", "Report.MD.md"],
    ["Plan.MD", "Plan", "", "Plan", "Plan.md"],
    ["config.json", "config", ".json", "settings", "settings.json"],
    ["config.json", "config", ".json", "settings.JSON", "settings.JSON"],
    ["scan.PDF", "scan", ".PDF", "tax scan", "tax scan.PDF"],
    ["Makefile", "Makefile", "", "Build rules", "Build rules"],
    [".env", ".env", "", "env", "env"],
  ])("%s opens as %j (+%j); saving %j sends %j", (stored, shown, suffix, typed, sent) => {
    const plan = renamePlan(stored);
    expect(plan.initialText).toBe(shown);
    expect(plan.suffix).toBe(suffix);
    expect(renameTarget(plan, typed)).toBe(sent);
  });

  it("never turns config.json into config.json.md through the dialog", async () => {
    const file = vaultFile("config.json");
    const { onRename } = setup([file]);
    fireEvent.click(within(row("config.json")).getByRole("button", { name: "Rename" }));
    const input = screen.getByRole("textbox", { name: "New name" });
    expect(input).toHaveValue("config");
    expect(input).toHaveFocus();
    fireEvent.change(input, { target: { value: "  app settings  " } });
    await act(async () => fireEvent.keyDown(input, { key: "Enter" }));
    expect(onRename).toHaveBeenCalledWith(file.id, "app settings.json");
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("refuses a blank name and shows a failure's text, keeping what was typed", async () => {
    const file = vaultFile("notes.md");
    const { onRename } = setup([file], {
      onRename: vi.fn(() => Promise.reject("File is missing on disk")),
    });
    fireEvent.click(within(row("notes")).getByRole("button", { name: "Rename" }));
    const input = screen.getByRole("textbox", { name: "New name" });
    fireEvent.change(input, { target: { value: "   " } });
    fireEvent.click(screen.getByRole("button", { name: "Save" }));
    expect(screen.getByRole("alert")).toHaveTextContent("Enter a name");
    expect(onRename).not.toHaveBeenCalled();

    fireEvent.change(input, { target: { value: "Trip" } });
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Save" })));
    expect(onRename).toHaveBeenCalledWith(file.id, "Trip.md");
    expect(screen.getByRole("alert")).toHaveTextContent("File is missing on disk");
    expect(input).toHaveValue("Trip");
    fireEvent.keyDown(input, { key: "Escape" });
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("keeps the dialog open and idle-proof while saving, and across a refresh of the list", async () => {
    let finish: () => void = () => {};
    const file = vaultFile("draft.md");
    const { rerender, ...props } = setup([file], { onRename: vi.fn(() => new Promise<void>((r) => (finish = r))) });
    fireEvent.click(within(row("draft")).getByRole("button", { name: "Rename" }));
    fireEvent.click(screen.getByRole("button", { name: "Save" }));
    expect(screen.getByRole("button", { name: "Saving…" })).toBeDisabled();
    fireEvent.click(screen.getByRole("dialog"));
    expect(screen.getByRole("dialog")).toBeInTheDocument();
    rerender(<FileList {...props} files={[{ ...file }, vaultFile("new.md")]} />);
    expect(screen.getByRole("dialog")).toBeInTheDocument();
    await act(async () => finish());
    expect(screen.queryByRole("dialog")).toBeNull();
  });
});

describe("the rename dialog is modal", () => {
  it("keeps Tab inside, closes on Escape from anywhere, and gives focus back to the row's Rename", () => {
    setup([vaultFile("notes.md"), vaultFile("other.md")]);
    const opener = within(row("notes")).getByRole("button", { name: "Rename" });
    opener.focus();
    fireEvent.click(opener);
    const dialog = screen.getByRole("dialog", { name: "Rename file" });
    expect(screen.getByRole("textbox", { name: "New name" })).toHaveFocus();
    const reached = new Set<string>();
    for (const shiftKey of [false, false, false, false, true, true, true]) {
      fireEvent.keyDown(document.activeElement!, { key: "Tab", shiftKey });
      expect(dialog.contains(document.activeElement)).toBe(true);
      reached.add((document.activeElement as HTMLElement).textContent || (document.activeElement as HTMLElement).tagName);
    }
    expect(reached).toEqual(new Set(["INPUT", "Cancel", "Save"]));
    // a key pressed where the web view left focus (the page body) still reaches the dialog
    document.body.focus();
    fireEvent.keyDown(document.body, { key: "Escape" });
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(opener).toHaveFocus();
  });
});

describe("rows", () => {
  it("shows the meta line, the badge and the actions each status allows", () => {
    setup(
      [
        vaultFile("one.md", { chunk_count: 1, size_bytes: 1536 }),
        vaultFile("none.md", { status: "pending", chunk_count: 0, size_bytes: 10 }),
        vaultFile("talk.md", {
          status: "error",
          chunk_count: 0,
          error_message: "Install Video & audio in Features to transcribe this file, then use Reindex errors on the Upload screen.",
        }),
        vaultFile("broken.md", { status: "error", chunk_count: 0, error_message: "No indexable text" }),
      ],
      { indexedLabel: "Done" },
    );
    expect(row("one").textContent).toContain("1.5 KB, 1 section");
    expect(within(row("one")).getByText("Done")).toHaveClass("badge", "badge-indexed");
    expect(within(row("one")).getByRole("button", { name: "Copy prompt" })).toBeInTheDocument();
    expect(row("none").textContent).toContain("10 B");
    expect(row("none").textContent).not.toContain("section");
    for (const name of ["none", "talk", "broken"]) {
      expect(within(row(name)).queryByRole("button", { name: /Copy prompt|Name/ })).toBeNull();
      expect(within(row(name)).getByRole("button", { name: "Rename" })).toBeInTheDocument();
    }
    expect(within(row("talk")).getByRole("button", { name: "Open Features" })).toBeInTheDocument();
    expect(within(row("broken")).queryByRole("button", { name: "Open Features" })).toBeNull();
  });

  it("prefixes the added date only when asked, and only when there is one", () => {
    setup(
      [
        vaultFile("dated.md", { created_at: 0, updated_at: NOW }),
        vaultFile("undated.md", { created_at: 0, updated_at: 0 }),
      ],
      { showDate: true },
    );
    expect(row("dated").textContent).toMatch(/\d{4} · 2\.0 KB/);
    expect(row("undated").textContent).not.toContain(" · ");
  });

  it("shows the stored name under a hash-like display name", () => {
    setup([vaultFile("3fa2b1c0d9e8f7a6b5c4d3e2f1a0b9c8.md")]);
    expect(row("Untitled file").textContent).toContain("3fa2b1c0d9e8f7a6b5c4d3e2f1a0b9c8.md");
  });

  it("marks only the latest copy, and each mark reverts 2 s after its own copy", async () => {
    vi.useFakeTimers();
    const writeText = vi.fn(() => Promise.resolve());
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    const a = vaultFile("alpha.md");
    const b = vaultFile("beta.md");
    setup([a, b]);
    await act(async () => fireEvent.click(within(row("alpha")).getByRole("button", { name: "Copy prompt" })));
    await act(() => vi.advanceTimersByTimeAsync(1000));
    await act(async () => fireEvent.click(within(row("beta")).getByRole("button", { name: "Name" })));
    expect(writeText).toHaveBeenLastCalledWith("beta.md");
    expect(within(row("alpha")).queryByText("Copied")).toBeNull();
    await act(() => vi.advanceTimersByTimeAsync(1500));
    expect(row("beta").querySelector(".lucide-check")).not.toBeNull();
    await act(() => vi.advanceTimersByTimeAsync(600));
    expect(row("beta").querySelector(".lucide-check")).toBeNull();
    expect(writeText).toHaveBeenCalledWith("Search my Lirvex vault for alpha.md");
  });

  it("shows the empty text, its default otherwise", () => {
    const { rerender, ...props } = setup([]);
    expect(screen.getByText("No files yet. Add files above to start indexing.")).toBeInTheDocument();
    rerender(<FileList {...props} files={[]} emptyText="Nothing here." />);
    expect(screen.getByText("Nothing here.")).toBeInTheDocument();
  });
});
