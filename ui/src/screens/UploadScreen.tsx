import { useCallback, useEffect, useMemo, useReducer, useRef, useState } from "react";
import { FolderOpen, FolderPlus, Link as LinkIcon, Loader2, Upload } from "lucide-react";
import { FileList } from "../components/FileList";
import {
  add_files_from_picker,
  add_folder_from_picker,
  add_paths_to_vault,
  delete_file,
  get_vault_path,
  import_web_url,
  isDesktopApp,
  reindex_errors,
  rename_vault_file,
  reveal_vault_file,
} from "../lib/commands";
import { askConfirm } from "../lib/dialogs";
import { activeFileName, displayFileName } from "../lib/displayName";
import { fileAddedTime, plural } from "../lib/format";
import { failureText } from "../lib/ipc";
import { useIndexerStatusPoll, useVaultFilesPoll } from "../lib/polls";
import { useVaultPicker } from "../lib/vaultPicker";
import type { IndexerStatus, Route, VaultFile } from "../lib/types";
import { isMacPlatform } from "../routes";

export const RECENT_WINDOW_SECONDS = 86400;
const SETTLE_MS = 900;

type Tab = "recent" | "history";

export interface RecentSplit {
  recent: VaultFile[];
  history: VaultFile[];
  // First whole second at which a recent file turns old (Infinity when none will).
  nextChange: number;
}

export function splitRecent(files: VaultFile[], now: number): RecentSplit {
  const recent: VaultFile[] = [];
  const history: VaultFile[] = [];
  let nextChange = Infinity;
  for (const f of files) {
    const added = fileAddedTime(f);
    if (now - added <= RECENT_WINDOW_SECONDS) {
      recent.push(f);
      nextChange = Math.min(nextChange, added + RECENT_WINDOW_SECONDS + 1);
    } else {
      history.push(f);
    }
  }
  return { recent, history, nextChange };
}

// How often a pending boundary is checked against the wall clock. A timer set for the exact moment can
// fire late (a suspended computer does not count the time it slept), so the check repeats and compares
// the real time each time.
const RECENT_CHECK_MS = 30_000;

// Recent and History, split with the time of rendering; recomputed when the list changes or when the wall
// clock passes the moment the oldest recent file turns 24 hours old, never on a per-second clock.
function useRecentSplit(files: VaultFile[]): RecentSplit {
  const [passed, setPassed] = useState(0);
  const split = useMemo(() => splitRecent(files, Math.max(passed, Math.floor(Date.now() / 1000))), [files, passed]);
  useEffect(() => {
    if (!Number.isFinite(split.nextChange)) return;
    let timer = 0;
    const check = () => {
      const now = Date.now();
      if (now >= split.nextChange * 1000) {
        setPassed(Math.floor(now / 1000));
        return;
      }
      timer = window.setTimeout(check, Math.min(split.nextChange * 1000 - now, RECENT_CHECK_MS));
    };
    check();
    const onWake = () => {
      window.clearTimeout(timer);
      check();
    };
    window.addEventListener("focus", onWake);
    document.addEventListener("visibilitychange", onWake);
    return () => {
      window.clearTimeout(timer);
      window.removeEventListener("focus", onWake);
      document.removeEventListener("visibilitychange", onWake);
    };
  }, [split]);
  return split;
}

export function filterHistory(history: VaultFile[], filter: string): VaultFile[] {
  const needle = filter.trim().toLowerCase();
  if (!needle) return history;
  return history.filter(
    (f) => displayFileName(f.name).toLowerCase().includes(needle) || f.name.toLowerCase().includes(needle),
  );
}

export function shortVaultPath(path: string): string {
  return path.length > 48 ? `…${path.slice(-44)}` : path;
}

// The shortened path as the folders above the vault and the vault folder's own name. Where the line is too
// narrow the folders above give way (cut in the middle of the path), the folder's name stays.
export function vaultPathParts(path: string): { head: string; tail: string } {
  const shown = shortVaultPath(path);
  const cut = shown.lastIndexOf("/", shown.length - 2);
  return cut < 0 ? { head: "", tail: shown } : { head: shown.slice(0, cut), tail: shown.slice(cut) };
}

export function addManyHint(mac: boolean): string {
  return `Shift/${mac ? "Cmd" : "Ctrl"}-click · drag & drop · PDF, video, images`;
}

export function isIndexerBusy(status: IndexerStatus): boolean {
  return !status.idle || status.queue_depth > 0 || !!status.active_file;
}

export function statusText(opts: {
  importing: boolean;
  adding: boolean;
  processing: boolean;
  urlText: string;
  status: IndexerStatus;
}): string | null {
  const { importing, adding, processing, urlText, status } = opts;
  if (importing && urlText.trim().toLowerCase().includes("youtu"))
    return "Processing YouTube link. Fetching the video, speech, captions, and on-screen text. Stay on this page. This can take a minute.";
  if (importing) return "Processing link. Fetching the page. Stay on this page.";
  if (adding) return "Adding files to your vault. Processing starts next.";
  if (status.active_file) return `Processing ${activeFileName(status.active_file)}. Video and audio can take a minute.`;
  if (isIndexerBusy(status)) return `Processing queue: ${status.queue_depth} remaining.`;
  if (processing) return "Processing your files. Stay on this page.";
  return null;
}

export interface UploadState {
  tab: Tab;
  adding: boolean;
  importing: boolean;
  dragging: boolean;
  // The short spell after work ends during which the status box stays, so it does not flicker between
  // an add and the indexer picking the files up.
  settling: boolean;
  notice: string | null;
  urlText: string;
  historyFilter: string;
  vaultPath: string | null;
}

export type UploadAction =
  | { type: "tab"; tab: Tab }
  | { type: "url"; text: string }
  | { type: "filter"; text: string }
  | { type: "vault"; path: string | null }
  | { type: "drag"; inside: boolean }
  | { type: "notice"; text: string | null }
  | { type: "add-start" }
  | { type: "add-done"; count: number }
  | { type: "add-failed"; text: string }
  | { type: "add-end" }
  | { type: "import-start"; url: string }
  | { type: "import-done"; message: string }
  | { type: "import-failed"; text: string }
  | { type: "work-seen" }
  | { type: "settled" };

export const initialUploadState: UploadState = {
  tab: "recent",
  adding: false,
  importing: false,
  dragging: false,
  settling: false,
  notice: null,
  urlText: "",
  historyFilter: "",
  vaultPath: null,
};

// Every change of the screen's own state, in one place: a failure ends the working look in the same step
// that shows it, so a failure notice never stands beside a spinner.
export function uploadReducer(state: UploadState, action: UploadAction): UploadState {
  switch (action.type) {
    case "tab":
      return { ...state, tab: action.tab };
    case "url":
      return { ...state, urlText: action.text };
    case "filter":
      return { ...state, historyFilter: action.text };
    case "vault":
      return { ...state, vaultPath: action.path };
    case "drag":
      return state.dragging === action.inside ? state : { ...state, dragging: action.inside };
    case "notice":
      return { ...state, notice: action.text };
    case "add-start":
      return { ...state, adding: true, settling: true };
    case "add-done":
      return action.count > 0
        ? { ...state, tab: "recent", notice: `Added ${plural(action.count, "file")}. Watch Recent until each says Done.` }
        : state;
    case "add-failed":
      return { ...state, adding: false, settling: false, notice: action.text };
    case "add-end":
      return state.adding ? { ...state, adding: false } : state;
    case "import-start":
      return {
        ...state,
        importing: true,
        settling: true,
        tab: "recent",
        notice: /youtu/i.test(action.url) ? "Processing YouTube link. Stay on this page." : "Processing link. Stay on this page.",
      };
    case "import-done":
      return { ...state, importing: false, notice: action.message, urlText: "" };
    case "import-failed":
      return { ...state, importing: false, settling: false, notice: action.text };
    case "work-seen":
      return state.settling ? state : { ...state, settling: true };
    case "settled":
      return state.settling ? { ...state, settling: false } : state;
  }
}

export function UploadScreen({ onNavigate }: { onNavigate: (route: Route) => void }) {
  const { files, refresh: refreshFiles } = useVaultFilesPoll(1500);
  const { status, refresh: refreshStatus } = useIndexerStatusPoll(800);
  const [state, dispatch] = useReducer(uploadReducer, initialUploadState);
  const { tab, adding, importing, dragging, settling, notice, urlText, historyFilter, vaultPath } = state;
  const busySeen = useRef(false);

  const { recent, history } = useRecentSplit(files);
  const filteredHistory = useMemo(() => filterHistory(history, historyFilter), [history, historyFilter]);
  const errorCount = useMemo(() => files.reduce((n, f) => (f.status === "error" ? n + 1 : n), 0), [files]);
  const recentDone = useMemo(() => recent.reduce((n, f) => (f.status === "indexed" ? n + 1 : n), 0), [recent]);
  const indexerBusy = isIndexerBusy(status);
  const busy = importing || adding || indexerBusy || settling;

  useEffect(() => {
    get_vault_path()
      .then((p) => dispatch({ type: "vault", path: p }))
      .catch(() => {});
  }, []);

  useEffect(() => {
    if (indexerBusy || importing || adding) {
      busySeen.current = true;
      dispatch({ type: "work-seen" });
      return;
    }
    if (!settling) return;
    const timer = window.setTimeout(() => dispatch({ type: "settled" }), SETTLE_MS);
    return () => window.clearTimeout(timer);
  }, [indexerBusy, importing, adding, settling]);

  useEffect(() => {
    if (busySeen.current && !indexerBusy) {
      busySeen.current = false;
      refreshFiles().catch(() => {});
    }
  }, [indexerBusy, refreshFiles]);

  // WebKitGTK blurs the pressed button while it is disabled: once the buttons are back (a cancelled picker
  // included), the keyboard returns to it.
  const addOpener = useRef<HTMLElement | null>(null);
  useEffect(() => {
    if (busy || !addOpener.current) return;
    const opener = addOpener.current;
    addOpener.current = null;
    const now = document.activeElement;
    if (opener.isConnected && (now === null || now === document.body)) opener.focus();
  }, [busy]);

  const runAdd = useCallback(
    async (command: () => Promise<number>) => {
      addOpener.current = document.activeElement instanceof HTMLButtonElement ? document.activeElement : null;
      dispatch({ type: "add-start" });
      try {
        let n: number;
        try {
          n = await command();
        } catch (err) {
          // Files copied before the one that failed stay in the vault and queued: say what failed,
          // in the native side's words, and show what did arrive.
          dispatch({ type: "add-failed", text: failureText(err) });
          await refreshFiles().catch(() => {});
          await refreshStatus().catch(() => {});
          return;
        }
        dispatch({ type: "add-done", count: n });
        await refreshFiles();
        await refreshStatus();
      } catch {
        // a refresh that failed leaves the last values; the next poll brings them
      } finally {
        dispatch({ type: "add-end" });
      }
    },
    [refreshFiles, refreshStatus],
  );

  const runAddRef = useRef(runAdd);
  useEffect(() => {
    runAddRef.current = runAdd;
  }, [runAdd]);

  useEffect(() => {
    if (!isDesktopApp()) return;
    let gone = false;
    let unlisten: (() => void) | null = null;
    import("../lib/dragDrop")
      .then(({ onDragDropEvent }) => {
        if (gone) return;
        unlisten = onDragDropEvent((event) => {
          if (event.type === "enter" || event.type === "over") dispatch({ type: "drag", inside: true });
          else if (event.type === "leave") dispatch({ type: "drag", inside: false });
          else {
            dispatch({ type: "drag", inside: false });
            if (event.paths.length > 0) runAddRef.current(() => add_paths_to_vault(event.paths));
          }
        });
      })
      .catch((err) => console.error("drag and drop:", err));
    return () => {
      gone = true;
      if (unlisten) unlisten();
    };
  }, []);

  const importUrl = async () => {
    const url = urlText.trim();
    if (!url) return;
    dispatch({ type: "import-start", url });
    try {
      const message = await import_web_url(url);
      dispatch({ type: "import-done", message });
    } catch (err) {
      dispatch({ type: "import-failed", text: err instanceof Error ? err.message : "Import failed" });
      return;
    }
    await refreshFiles().catch(() => {});
    await refreshStatus().catch(() => {});
  };

  const chooseVault = useVaultPicker({
    onPicked: (picked) => {
      if (picked) dispatch({ type: "vault", path: picked.path });
      refreshFiles().catch(() => {});
    },
  });

  const onDelete = useCallback(
    async (fileId: string) => {
      if (!(await askConfirm("Delete this file from disk? Index entry will be removed.", "Delete"))) return;
      try {
        await delete_file(fileId, false);
      } catch (err) {
        dispatch({ type: "notice", text: err instanceof Error ? err.message : "Could not delete" });
      }
      refreshFiles().catch(() => {});
    },
    [refreshFiles],
  );

  const onRename = useCallback(
    async (fileId: string, newName: string) => {
      await rename_vault_file(fileId, newName);
      refreshFiles().catch(() => {});
    },
    [refreshFiles],
  );

  const onReveal = useCallback(async (fileId: string) => {
    try {
      await reveal_vault_file(fileId);
    } catch (err) {
      dispatch({ type: "notice", text: err instanceof Error ? err.message : "Could not open file" });
    }
  }, []);

  const onOpenFeatures = useCallback(() => onNavigate("features"), [onNavigate]);

  const reindex = async () => {
    try {
      const n = await reindex_errors();
      dispatch({ type: "notice", text: `Reindexing ${plural(n, "error")}…` });
      await refreshFiles();
      await refreshStatus();
    } catch {
      // nothing to show: the error rows stay as they are
    }
  };

  const status_ = statusText({ importing, adding, processing: settling, urlText, status });
  const shown = tab === "recent" ? recent : filteredHistory;
  const emptyText =
    tab === "recent"
      ? "Nothing from the last 24 hours. Add files or a folder. They stay here for a day after they are added."
      : historyFilter.trim()
        ? "No older files match that name."
        : "No older files yet. Indexed files move here after 24 hours. They stay on this computer.";

  return (
    <div className="upload-screen">
      {dragging ? (
        <div className="drop-layer">
          <span className="headline-sm">Drop files or a folder to add them</span>
        </div>
      ) : null}

      <div className="upload-header">
        <div className="title-block">
          <h1 className="headline-md" style={{ margin: 0 }}>
            Upload
          </h1>
          {vaultPath ? (
            <div className="body-sm vault-line" title={vaultPath} data-testid="vault-path">
              <span className="vault-head">{vaultPathParts(vaultPath).head}</span>
              <span className="vault-tail">{vaultPathParts(vaultPath).tail}</span>
            </div>
          ) : null}
        </div>
        <button type="button" className="btn btn-outline" onClick={chooseVault}>
          <FolderOpen size={16} aria-hidden="true" />
          Vault
        </button>
        <button type="button" className="btn btn-outline" disabled={busy} onClick={() => runAdd(add_folder_from_picker)}>
          <FolderPlus size={16} aria-hidden="true" />
          Add folder
        </button>
        <button type="button" className="btn btn-primary" disabled={busy} onClick={() => runAdd(add_files_from_picker)}>
          {adding ? <Loader2 size={16} className="spin" aria-hidden="true" /> : <Upload size={16} aria-hidden="true" />}
          {adding ? "Adding…" : "Add files"}
        </button>
      </div>

      <div className="add-cards">
        <button
          type="button"
          className="surface-card add-many"
          disabled={busy}
          onClick={() => runAdd(add_files_from_picker)}
        >
          {adding ? <Loader2 size={22} className="spin" aria-hidden="true" /> : <Upload size={22} aria-hidden="true" />}
          <span className="body-md" style={{ fontWeight: 600 }}>
            {adding ? "Adding files…" : "Add many files"}
          </span>
          <span className="font-label muted">{addManyHint(isMacPlatform())}</span>
        </button>
        <div className="surface-card url-card">
          <LinkIcon size={18} className="muted" aria-hidden="true" />
          <input
            className="text-input"
            placeholder="YouTube or web page URL"
            aria-label="YouTube or web page URL"
            value={urlText}
            disabled={busy}
            onChange={(e) => dispatch({ type: "url", text: e.target.value })}
            onKeyDown={(e) => {
              if (e.key === "Enter" && !busy) {
                e.preventDefault();
                importUrl();
              }
            }}
          />
          <button
            type="button"
            className="btn btn-outline"
            disabled={importing || busy || !urlText.trim()}
            onClick={importUrl}
          >
            {importing ? <Loader2 size={16} className="spin" aria-hidden="true" /> : null}
            {importing ? "Processing…" : "Import"}
          </button>
        </div>
      </div>

      {notice ? (
        <p className="body-sm" data-testid="notice" style={{ margin: 0 }}>
          {notice}
        </p>
      ) : null}

      {status_ ? (
        <div className="status-box" role="status" aria-live="polite">
          <Loader2 size={16} className="spin" aria-hidden="true" />
          <div>
            <div className="body-md">
              <strong>Processing</strong>
              {recent.length > 0 ? ` · ${recentDone}/${recent.length} done` : ""}
            </div>
            <div className="body-sm">{status_}</div>
          </div>
        </div>
      ) : null}

      <div className="tab-row" role="tablist">
        {(
          [
            ["recent", `Recent (${recent.length})`],
            ["history", `History (${history.length})`],
          ] as const
        ).map(([id, label]) => (
          <button
            key={id}
            type="button"
            role="tab"
            className="tab-button"
            aria-selected={tab === id}
            onClick={() => dispatch({ type: "tab", tab: id })}
          >
            {label}
          </button>
        ))}
        {errorCount > 0 ? (
          <button type="button" className="btn btn-outline btn-small" onClick={reindex}>
            Reindex errors ({errorCount})
          </button>
        ) : null}
        <span className="spacer" />
        {tab === "history" ? (
          history.length > 0 ? (
            <input
              className="text-input"
              style={{ width: 180 }}
              placeholder="Search history"
              aria-label="Search history"
              value={historyFilter}
              onChange={(e) => dispatch({ type: "filter", text: e.target.value })}
            />
          ) : null
        ) : (
          <span className="font-label muted">Last 24 hours</span>
        )}
      </div>

      <div className="list-area" data-scroll-root>
        <FileList
          key={tab}
          files={shown}
          indexedLabel={tab === "recent" ? "Done" : "Indexed"}
          showDate={tab === "history"}
          emptyText={emptyText}
          onOpenFeatures={onOpenFeatures}
          onDelete={onDelete}
          onRename={onRename}
          onReveal={onReveal}
        />
      </div>
    </div>
  );
}
