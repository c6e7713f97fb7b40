import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { Profiler } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { addManyHint, filterHistory, shortVaultPath, splitRecent, statusText, UploadScreen, vaultPathParts } from "./UploadScreen";
import { DialogHost } from "../components/DialogHost";
import { idleStatus, installVault, NOW, vaultFile } from "../test/fakeBridge";
import { IDLE_STATUS } from "../lib/polls";
import type { VaultFile } from "../lib/types";

const tick = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));

const vault = installVault;

beforeEach(() => {
  vi.useFakeTimers({ now: NOW * 1000 });
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("helpers", () => {
  it("splits Recent from History at exactly 24 hours, by added time", () => {
    const files = [
      vaultFile("edge.md", { created_at: NOW - 86400 }),
      vaultFile("old.md", { created_at: NOW - 86401 }),
      vaultFile("future.md", { created_at: NOW + 500 }),
      vaultFile("fallback.md", { created_at: 0, updated_at: NOW - 10 }),
      vaultFile("fallback-old.md", { created_at: 0, updated_at: NOW - 90000 }),
    ];
    const { recent, history, nextChange } = splitRecent(files, NOW);
    expect(recent.map((f) => f.name)).toEqual(["edge.md", "future.md", "fallback.md"]);
    expect(history.map((f) => f.name)).toEqual(["old.md", "fallback-old.md"]);
    expect(nextChange).toBe(NOW + 1);
  });

  it("filters History by display name or stored name", () => {
    const history = [vaultFile("q3_report-final.md"), vaultFile("other.md")];
    for (const filter of [" report final ", "final.md", "Q3_REPORT"]) {
      expect(filterHistory(history, filter).map((f) => f.name)).toEqual(["q3_report-final.md"]);
    }
    expect(filterHistory(history, "  ")).toBe(history);
  });

  it("shortens only vault paths over 48 characters", () => {
    const p48 = `/${"a".repeat(47)}`;
    const p49 = `/${"b".repeat(48)}`;
    expect(shortVaultPath(p48)).toBe(p48);
    expect(shortVaultPath(p49)).toBe(`…${p49.slice(-44)}`);
  });

  // Where the line is narrow the folders above give way, so the vault folder's own name stays in view.
  it.each([
    ["/home/ada/Documents/Lirvex Vault", "/home/ada/Documents", "/Lirvex Vault"],
    ["/home/ada/Vault/", "/home/ada", "/Vault/"],
    ["/Vault", "", "/Vault"],
    ["Vault", "", "Vault"],
    [`/srv/${"deep/".repeat(10)}Team notes`, "…eep/deep/deep/deep/deep/deep/deep", "/Team notes"],
  ])("splits %j into the folders above and the folder's name", (path, head, tail) => {
    expect(vaultPathParts(path)).toEqual({ head, tail });
    expect(head + tail).toBe(shortVaultPath(path));
  });

  it.each([
    [true, "Shift/Cmd-click · drag & drop · PDF, video, images"],
    [false, "Shift/Ctrl-click · drag & drop · PDF, video, images"],
  ])("on a Mac (%s) the add card's hint reads %j", (mac, hint) => {
    expect(addManyHint(mac)).toBe(hint);
  });

  it.each([
    [{ importing: true, urlText: " https://YOUTU.be/x " }, /^Processing YouTube link. Fetching the video/],
    [{ importing: true, urlText: "https://example.org" }, /^Processing link. Fetching the page/],
    [{ adding: true }, /^Adding files to your vault/],
    [{ status: { ...IDLE_STATUS, idle: false, active_file: "a.pdf" } }, /^Processing a.pdf. Video and audio/],
    [{ status: { ...IDLE_STATUS, queue_depth: 3 } }, /^Processing queue: 3 remaining.$/],
    [{ processing: true }, /^Processing your files. Stay on this page.$/],
    [{}, null],
  ])("status text for %j", (over, expected) => {
    const text = statusText({ importing: false, adding: false, processing: false, urlText: "", status: IDLE_STATUS, ...over });
    if (expected === null) expect(text).toBeNull();
    else expect(text).toMatch(expected);
  });
});

describe("Upload screen", () => {
  it("does not render again while the polls answer the same", async () => {
    const files = Array.from({ length: 60 }, (_, i) => vaultFile(`n${i}.md`));
    vault(files);
    let commits = 0;
    render(
      <Profiler id="upload" onRender={() => commits++}>
        <UploadScreen onNavigate={() => {}} />
      </Profiler>,
    );
    await tick(100);
    const settled = commits;
    await tick(1500 * 4);
    expect(commits).toBe(settled);
    files[0] = { ...files[0], status: "error", error_message: "No indexable text" };
    await tick(1500);
    expect(commits).toBeGreaterThan(settled);
    expect(screen.getByRole("button", { name: "Reindex errors (1)" })).toBeInTheDocument();
  });

  it("mounts a bounded number of rows for 10,000 files", async () => {
    vault(Array.from({ length: 10000 }, (_, i) => vaultFile(`bulk-${i}.md`)));
    render(<UploadScreen onNavigate={() => {}} />);
    await tick(100);
    expect(screen.getByRole("tab", { name: "Recent (10000)" })).toBeInTheDocument();
    expect(screen.getAllByTestId("file-row").length).toBeLessThanOrEqual(40);
  });

  it("moves a file from Recent to History when it turns 24 hours old, with no poll", async () => {
    vault([vaultFile("soon-old.md", { created_at: NOW - 86400 + 5 })]);
    render(<UploadScreen onNavigate={() => {}} />);
    await tick(100);
    expect(screen.getByRole("tab", { name: "Recent (1)" })).toBeInTheDocument();
    await tick(6000);
    expect(screen.getByRole("tab", { name: "History (1)" })).toBeInTheDocument();
  });

  it("after a suspend, moves a day-old file to History when the window wakes, with no poll or list change", async () => {
    vault([vaultFile("slept.md", { created_at: NOW - 3600 })]);
    render(<UploadScreen onNavigate={() => {}} />);
    await tick(100);
    expect(screen.getByRole("tab", { name: "Recent (1)" })).toBeInTheDocument();
    // The wall clock jumps a day ahead while no timer runs, as across a suspend.
    vi.setSystemTime((NOW + 86400) * 1000);
    await act(async () => window.dispatchEvent(new Event("focus")));
    expect(screen.getByRole("tab", { name: "History (1)" })).toBeInTheDocument();
  });

  it("shows one state at a time: a failed add ends the working look at once", async () => {
    vault([], {
      add_files_from_picker: () => {
        throw "Choose a vault folder first (onboarding or Upload → Vault).";
      },
    });
    render(<UploadScreen onNavigate={() => {}} />);
    await tick(100);
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Add files" })));
    await tick(0);
    expect(screen.getByTestId("notice")).toHaveTextContent("Choose a vault folder first");
    expect(screen.queryByRole("status")).toBeNull();
    expect(screen.getByRole("button", { name: "Add files" })).toBeEnabled();
  });

  it("after a cancelled Add files picker the keyboard is back on the button", async () => {
    let answer: (n: number) => void = () => {};
    vault([], { add_files_from_picker: () => new Promise<number>((resolve) => (answer = resolve)) });
    render(<UploadScreen onNavigate={() => {}} />);
    await tick(100);
    const add = screen.getByRole("button", { name: "Add files" });
    add.focus();
    await act(async () => fireEvent.click(add));
    // WebKitGTK drops focus to the body while the button is disabled (jsdom keeps it on a disabled button)
    const elsewhere = document.body.appendChild(document.createElement("input"));
    elsewhere.focus();
    elsewhere.remove();
    expect(document.activeElement).toBe(document.body);
    await act(async () => answer(0));
    await tick(2000);
    expect(screen.getByRole("button", { name: "Add files" })).toBeEnabled();
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "Add files" }));
  });

  it("names the indexer's active file as the list does", async () => {
    vault([], { get_indexer_status: () => ({ ...idleStatus(), idle: false, active_file: "/home/ada/Vault/image-3fa2b1c0d9.md" }) });
    render(<UploadScreen onNavigate={() => {}} />);
    await tick(100);
    expect(screen.getByRole("status")).toHaveTextContent("Processing Image 3fa2b1c0. Video and audio");
  });

  it("shows the native text when adding partly fails, and lists what was copied", async () => {
    const files: VaultFile[] = [];
    const bridge = vault(files, {
      add_files_from_picker: () => {
        files.push(vaultFile("copied-first.md", { status: "pending" }));
        throw "Could not copy report.pdf: Permission denied (os error 13)";
      },
    });
    render(<UploadScreen onNavigate={() => {}} />);
    await tick(100);
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Add files" })));
    await tick(0);
    expect(screen.getByTestId("notice")).toHaveTextContent("Could not copy report.pdf: Permission denied (os error 13)");
    expect(screen.getAllByTestId("file-row")[0]).toHaveTextContent("copied first");
    expect(bridge.calls.map((c) => c.command)).toContain("add_files_from_picker");
  });

  it.each([
    [0, null],
    [1, "Added 1 file. Watch Recent until each says Done."],
    [2, "Added 2 files. Watch Recent until each says Done."],
  ])("adding %d files from the folder picker sets the notice %j", async (n, notice) => {
    vault([vaultFile("old.md", { created_at: NOW - 100000 })], { add_folder_from_picker: () => n });
    render(<UploadScreen onNavigate={() => {}} />);
    await tick(100);
    fireEvent.click(screen.getByRole("tab", { name: /History/ }));
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Add folder" })));
    await tick(0);
    if (notice) {
      expect(screen.getByTestId("notice")).toHaveTextContent(notice);
      expect(screen.getByRole("tab", { name: /Recent/ })).toHaveAttribute("aria-selected", "true");
    } else {
      expect(screen.queryByTestId("notice")).toBeNull();
      expect(screen.getByRole("tab", { name: /History/ })).toHaveAttribute("aria-selected", "true");
    }
  });

  it("imports a URL: a YouTube notice while working, the native message after, 'Import failed' on a native failure", async () => {
    let answer: (v: string) => void = () => {};
    let fail = false;
    const bridge = vault([]);
    window.__LIRVEX_IPC__ = {
      ...window.__LIRVEX_IPC__!,
      invoke: (command, args) => {
        if (command !== "import_web_url") return bridge.handlers[command]
          ? Promise.resolve(bridge.handlers[command](args))
          : Promise.reject("none");
        return fail ? Promise.reject("Could not fetch page") : new Promise((r) => (answer = r));
      },
    };
    render(<UploadScreen onNavigate={() => {}} />);
    await tick(100);
    const input = screen.getByRole("textbox", { name: "YouTube or web page URL" });
    fireEvent.change(input, { target: { value: "https://www.YouTube.com/watch?v=abc" } });
    await act(async () => fireEvent.keyDown(input, { key: "Enter" }));
    expect(screen.getByTestId("notice")).toHaveTextContent("Processing YouTube link. Stay on this page.");
    expect(screen.getByRole("status")).toHaveTextContent("Fetching the video, speech, captions");
    await act(async () => answer("Imported “Talk” as markdown."));
    expect(screen.getByTestId("notice")).toHaveTextContent("Imported “Talk” as markdown.");
    expect(input).toHaveValue("");

    await tick(2000);
    fail = true;
    fireEvent.change(input, { target: { value: "https://example.org/page" } });
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Import" })));
    expect(screen.getByTestId("notice")).toHaveTextContent("Import failed");
  });

  it("adds dropped paths, shows the drop layer while dragging, and ignores an empty drop", async () => {
    const bridge = vault([], { add_paths_to_vault: ({ paths }) => (paths as string[]).length });
    const { unmount } = render(<UploadScreen onNavigate={() => {}} />);
    await tick(100);
    await vi.waitFor(() => expect(bridge.listeners("lirvex-drag-drop")).toBe(1));
    act(() => bridge.emit("lirvex-drag-drop", { type: "enter", paths: ["/x"] }));
    expect(screen.getByText("Drop files or a folder to add them")).toBeInTheDocument();
    act(() => bridge.emit("lirvex-drag-drop", { type: "drop", paths: [] }));
    expect(screen.queryByText("Drop files or a folder to add them")).toBeNull();
    expect(bridge.calls.some((c) => c.command === "add_paths_to_vault")).toBe(false);
    await act(async () => bridge.emit("lirvex-drag-drop", { type: "drop", paths: ["/a/one.md", "/a/dir"] }));
    await tick(0);
    expect(bridge.calls.find((c) => c.command === "add_paths_to_vault")!.args).toEqual({ paths: ["/a/one.md", "/a/dir"] });
    expect(screen.getByTestId("notice")).toHaveTextContent("Added 2 files.");
    unmount();
    expect(bridge.listeners("lirvex-drag-drop")).toBe(0);
  });

  it("deletes only after confirmation, and reports failures of delete and show in the screen's words", async () => {
    const file = vaultFile("doomed.md");
    const bridge = vault([file], {
      delete_file: () => {
        throw "disk I/O error";
      },
      reveal_vault_file: () => {
        throw "This file is missing from the vault folder.";
      },
    });
    const confirm = vi.spyOn(window, "confirm");
    render(
      <>
        <UploadScreen onNavigate={() => {}} />
        <DialogHost />
      </>,
    );
    await tick(100);
    const r = screen.getAllByTestId("file-row")[0];
    const question = () => screen.getByRole("alertdialog");
    await act(async () => fireEvent.click(within(r).getByRole("button", { name: "Delete" })));
    // the window's own question, not the web view's
    expect(question()).toHaveTextContent("Delete this file from disk? Index entry will be removed.");
    expect(question().contains(document.activeElement)).toBe(true);
    await act(async () => fireEvent.click(within(question()).getByRole("button", { name: "Cancel" })));
    expect(screen.queryByRole("alertdialog")).toBeNull();
    expect(bridge.calls.some((c) => c.command === "delete_file")).toBe(false);
    await act(async () => fireEvent.click(within(r).getByRole("button", { name: "Delete" })));
    fireEvent.keyDown(document.body, { key: "Escape" });
    await tick(0);
    expect(bridge.calls.some((c) => c.command === "delete_file")).toBe(false);
    await act(async () => fireEvent.click(within(r).getByRole("button", { name: "Delete" })));
    await act(async () => fireEvent.click(within(question()).getByRole("button", { name: "Delete" })));
    expect(confirm).not.toHaveBeenCalled();
    expect(bridge.calls.find((c) => c.command === "delete_file")!.args).toEqual({ fileId: file.id, keepCloud: false });
    expect(screen.getByTestId("notice")).toHaveTextContent("Could not delete");
    await act(async () => fireEvent.click(within(r).getByRole("button", { name: "Show" })));
    expect(screen.getByTestId("notice")).toHaveTextContent("Could not open file");
  });

  it("reindexes the errors of the whole vault and says how many", async () => {
    vault(
      [
        vaultFile("a.md", { status: "error", created_at: NOW - 200000 }),
        vaultFile("b.md", { status: "error" }),
        vaultFile("c.md", { status: "error" }),
      ],
      { reindex_errors: () => 3 },
    );
    render(<UploadScreen onNavigate={() => {}} />);
    await tick(100);
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Reindex errors (3)" })));
    expect(screen.getByTestId("notice")).toHaveTextContent("Reindexing 3 errors…");
  });

  it("warns about a shared vault folder and shows the new path", async () => {
    vault([], { pick_vault_folder: () => ({ path: "/srv/shared", shared_with_other_accounts: true }) });
    render(
      <>
        <UploadScreen onNavigate={() => {}} />
        <DialogHost />
      </>,
    );
    await tick(100);
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Vault" })));
    expect(screen.getByRole("alertdialog")).toHaveTextContent(/^This folder is already used by another Lirvex account/);
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "OK" })));
    expect(screen.queryByRole("alertdialog")).toBeNull();
    expect(screen.getByTitle("/srv/shared")).toBeInTheDocument();
  });

  it("keeps the status box through the gap between adding and the indexer, then 900 ms more", async () => {
    let status = idleStatus();
    const bridge = vault([], {
      add_files_from_picker: () => 1,
      get_indexer_status: () => status,
    });
    render(<UploadScreen onNavigate={() => {}} />);
    await tick(100);
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Add files" })));
    await tick(0);
    expect(screen.getByRole("status")).toHaveTextContent("Processing your files. Stay on this page.");
    status = { ...idleStatus(), idle: false, active_file: "new.pdf" };
    await tick(1500); // to t = 1600: the status polls at 800 and 1600, the file poll at 1500
    expect(screen.getByRole("status")).toHaveTextContent("Processing new.pdf.");
    const listsBefore = bridge.calls.filter((c) => c.command === "list_files").length;
    status = idleStatus();
    await tick(800); // to t = 2400, before the next file poll at 3000
    // the indexer went idle after a busy spell: the list is read once at once, not at the next poll
    expect(bridge.calls.filter((c) => c.command === "list_files").length).toBe(listsBefore + 1);
    expect(screen.getByRole("status")).toBeInTheDocument();
    await tick(950);
    expect(screen.queryByRole("status")).toBeNull();
  });
});
