import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { SearchScreen, snippet } from "./SearchScreen";
import { installBridge, vaultFile, type Handler } from "../test/fakeBridge";
import type { SearchHit, VaultFile } from "../lib/types";

afterEach(() => vi.restoreAllMocks());

async function open(files: VaultFile[], extra: Record<string, Handler> = {}) {
  const bridge = installBridge({ list_files: () => files, ...extra });
  await act(async () => render(<SearchScreen />));
  return bridge;
}

const hit = (over: Partial<SearchHit> = {}): SearchHit => ({
  file_id: "f1",
  file_name: "3fa2b1c0d9e8f7a6b5c4d3e2f1a0b9c8.md",
  chunk_index: 0,
  content: "# Quarterly planning notes\nbody",
  score: 1,
  heading_path: null,
  ...over,
});

const box = () => screen.getByRole("textbox", { name: "Search" });
const mode = (value: string) => fireEvent.change(screen.getByRole("combobox", { name: "Search mode" }), { target: { value } });

describe("by name", () => {
  it("filters stored names only, counting the matches", async () => {
    await open([vaultFile("q3-report.pdf"), vaultFile("notes.md"), vaultFile("3fa2b1c0d9e8f7a6b5c4d3e2f1a0b9c8.md")]);
    expect(screen.getByTestId("search-info")).toHaveTextContent("3 files in your vault");
    fireEvent.change(box(), { target: { value: "  Report " } });
    expect(screen.getByTestId("search-info")).toHaveTextContent("1 of 3 files match the filter");
    fireEvent.change(box(), { target: { value: "untitled" } });
    // the vault still holds three: the filter hides them
    expect(screen.getByTestId("search-info")).toHaveTextContent("0 of 3 files match the filter");
    expect(screen.getByText("No filenames match that filter.")).toBeInTheDocument();
    fireEvent.change(box(), { target: { value: "3fa2" } });
    expect(screen.getByText("Untitled file")).toBeInTheDocument();
    expect(screen.getByText("3fa2b1c0d9e8f7a6b5c4d3e2f1a0b9c8.md")).toBeInTheDocument();
  });

  it("says the vault is empty when listing files fails", async () => {
    await open([], {
      list_files: () => {
        throw "Sign in first";
      },
    });
    expect(screen.getByText("No files in your vault yet. Add some on Upload.")).toBeInTheDocument();
  });
});

describe("by content", () => {
  it("sends the trimmed query with topK 10 and shows hits with three-decimal scores", async () => {
    const bridge = await open([], { search_vault: () => [hit(), hit({ score: 0.81234, chunk_index: 0 })] });
    mode("keyword");
    fireEvent.change(box(), { target: { value: "  planning " } });
    await act(async () => fireEvent.submit(box().closest("form")!));
    expect(bridge.calls.find((c) => c.command === "search_vault")!.args).toEqual({
      query: "planning",
      mode: "keyword",
      topK: 10,
    });
    const cards = screen.getAllByTestId("hit-result");
    expect(cards).toHaveLength(2);
    expect(cards[0]).toHaveTextContent("Quarterly planning notes");
    expect(cards[0]).toHaveTextContent("1.000");
    expect(cards[1]).toHaveTextContent("0.812");
  });

  it("shows a failure's text with the empty line, and a mode change empties the hits", async () => {
    let fail = true;
    await open([], {
      search_vault: () => {
        if (fail) throw "fts5: syntax error near \"\"\"";
        return [hit()];
      },
    });
    mode("semantic");
    fireEvent.change(box(), { target: { value: "q" } });
    // nothing was searched yet: no claim that nothing matches
    expect(screen.queryByText("No content matches. Try By name, or wait for indexing to finish.")).toBeNull();
    await act(async () => fireEvent.submit(box().closest("form")!));
    expect(screen.getByRole("alert")).toHaveTextContent('fts5: syntax error near """');
    expect(screen.getByText("No content matches. Try By name, or wait for indexing to finish.")).toBeInTheDocument();
    fail = false;
    await act(async () => fireEvent.submit(box().closest("form")!));
    expect(screen.getAllByTestId("hit-result")).toHaveLength(1);
    mode("keyword");
    expect(screen.queryAllByTestId("hit-result")).toHaveLength(0);
    expect(screen.queryByText("No content matches. Try By name, or wait for indexing to finish.")).toBeNull();
  });

  it("cuts long content at 600 characters and copies all of it", async () => {
    const long = "x".repeat(601);
    expect(snippet(long)).toBe(`${"x".repeat(600)}…`);
    expect(snippet("x".repeat(600))).toBe("x".repeat(600));
    const writeText = vi.fn(() => Promise.resolve());
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    await open([], { search_vault: () => [hit({ content: long }), hit({ content: long })] });
    mode("keyword");
    fireEvent.change(box(), { target: { value: "x" } });
    await act(async () => fireEvent.submit(box().closest("form")!));
    const [, second] = screen.getAllByTestId("hit-result");
    await act(async () => fireEvent.click(second.querySelectorAll("button")[1]));
    expect(writeText).toHaveBeenCalledWith(long);
    // two hits of the same file and chunk: only the pressed one shows its copied look
    expect(screen.getAllByText("Copied")).toHaveLength(1);
    expect(second).toHaveTextContent("Copied");
  });
});
