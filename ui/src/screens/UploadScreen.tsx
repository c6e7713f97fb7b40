import { useCallback, useEffect, useMemo, useRef, useState } from "react";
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
  pick_vault_folder,
  reindex_errors,
  rename_vault_file,
  reveal_vault_file,
} from "../lib/commands";
import { displayFileName, sharedVaultWarning } from "../lib/displayName";
import { fileAddedTime, plural } from "../lib/format";
import { failureText } from "../lib/ipc";
import { indexerStatusPoll, vaultFilesPoll } from "../lib/polls";
import type { IndexerStatus, Route, VaultFile } from "../lib/types";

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

// Recent and History, recomputed when the list changes and exactly when the oldest recent file turns
// 24 hours old, rather than on a clock that re-renders the screen every second.
function useRecentSplit(files: VaultFile[]): RecentSplit {
  const [tick, setTick] = useState(0);
  const split = useMemo(() => splitRecent(files, Math.floor(Date.now() / 1000)), [files, tick]);
  useEffect(() => {
    if (!Number.isFinite(split.nextChange)) return;
    const wait = Math.min(Math.max(0, split.nextChange * 1000 - Date.now()), 2 ** 31 - 1);
    const timer = window.setTimeout(() => setTick((t) => t + 1), wait);
    return () => window.clearTimeout(timer);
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
  if (status.active_file) return `Processing ${status.active_file}. Video and audio can take a minute.`;
  if (isIndexerBusy(status)) return `Processing queue: ${status.queue_depth} remaining.`;
  if (processing) return "Processing your files. Stay on this page.";
  return null;
}

export function UploadScreen({ onNavigate }: { onNavigate: (route: Route) => void }) {
  const { files, refresh: refreshFiles } = vaultFilesPoll(1500);
  const { status, refresh: refreshStatus } = indexerStatusPoll(800);
  const [vaultPath, setVaultPath] = useState<string | null>(null);
  const [tab, setTab] = useState<Tab>("recent");
  const [adding, setAdding] = useState(false);
  const [importing, setImporting] = useState(false);
  const [dragging, setDragging] = useState(false);
  const [processing, setProcessing] = useState(false);
  const busySeen = useRef(false);
  const [notice, setNotice] = useState<string | null>(null);
  const [urlText, setUrlText] = useState("");
  const [historyFilter, setHistoryFilter] = useState("");

  const { recent, history } = useRecentSplit(files);
  const filteredHistory = useMemo(() => filterHistory(history, historyFilter), [history, historyFilter]);
  const errorCount = useMemo(() => files.reduce((n, f) => (f.status === "error" ? n + 1 : n), 0), [files]);
  const recentDone = useMemo(() => recent.reduce((n, f) => (f.status === "indexed" ? n + 1 : n), 0), [recent]);
  const indexerBusy = isIndexerBusy(status);
  const busy = importing || adding || indexerBusy || processing;

  useEffect(() => {
    get_vault_path()
      .then((p) => setVaultPath(p))
      .catch(() => {});
  }, []);

  useEffect(() => {
    if (indexerBusy || importing || adding) {
      busySeen.current = true;
      setProcessing(true);
      return;
    }
    if (!processing) return;
    const timer = window.setTimeout(() => setProcessing(false), SETTLE_MS);
    return () => window.clearTimeout(timer);
  }, [indexerBusy, importing, adding, processing]);

  useEffect(() => {
    if (busySeen.current && !indexerBusy) {
      busySeen.current = false;
      refreshFiles().catch(() => {});
    }
  }, [indexerBusy, refreshFiles]);

  const runAdd = useCallback(
    async (command: () => Promise<number>) => {
      setAdding(true);
      setProcessing(true);
      try {
        let n: number;
        try {
          n = await command();
        } catch (err) {
          // Files copied before the one that failed stay in the vault and queued: say what failed,
          // in the native side's words, and show what did arrive.
          setNotice(failureText(err));
          await refreshFiles().catch(() => {});
          await refreshStatus().catch(() => {});
          return;
        }
        if (n > 0) {
          setTab("recent");
          setNotice(`Added ${plural(n, "file")}. Watch Recent until each says Done.`);
        }
        await refreshFiles();
        await refreshStatus();
      } catch {
        // a refresh that failed leaves the last values; the next poll brings them
      } finally {
        setAdding(false);
      }
    },
    [refreshFiles, refreshStatus],
  );

  const runAddRef = useRef(runAdd);
  runAddRef.current = runAdd;

  useEffect(() => {
    if (!isDesktopApp()) return;
    let gone = false;
    let unlisten: (() => void) | null = null;
    import("../lib/dragDrop")
      .then(({ onDragDropEvent }) => {
        if (gone) return;
        unlisten = onDragDropEvent((event) => {
          if (event.type === "enter" || event.type === "over") setDragging(true);
          else if (event.type === "leave") setDragging(false);
          else {
            setDragging(false);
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
    setImporting(true);
    setProcessing(true);
    setTab("recent");
    setNotice(/youtu/i.test(url) ? "Processing YouTube link. Stay on this page." : "Processing link. Stay on this page.");
    try {
      const message = await import_web_url(url);
      setNotice(message);
      setUrlText("");
      await refreshFiles().catch(() => {});
      await refreshStatus().catch(() => {});
    } catch (err) {
      setNotice(err instanceof Error ? err.message : "Import failed");
    } finally {
      setImporting(false);
    }
  };

  const chooseVault = async () => {
    let result;
    try {
      result = await pick_vault_folder();
    } catch {
      return;
    }
    if (result) {
      const warning = sharedVaultWarning(result);
      if (warning) window.alert(warning);
      setVaultPath(result.path);
    }
    refreshFiles().catch(() => {});
  };

  const onDelete = useCallback(
    async (fileId: string) => {
      if (!window.confirm("Delete this file from disk? Index entry will be removed.")) return;
      try {
        await delete_file(fileId, false);
      } catch (err) {
        setNotice(err instanceof Error ? err.message : "Could not delete");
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
      setNotice(err instanceof Error ? err.message : "Could not open file");
    }
  }, []);

  const onOpenFeatures = useCallback(() => onNavigate("features"), [onNavigate]);

  const reindex = async () => {
    try {
      const n = await reindex_errors();
      setNotice(`Reindexing ${plural(n, "error")}…`);
      await refreshFiles();
      await refreshStatus();
    } catch {
      // nothing to show: the error rows stay as they are
    }
  };

  const status_ = statusText({ importing, adding, processing, urlText, status });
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
            <div className="body-sm vault-line" title={vaultPath}>
              {shortVaultPath(vaultPath)}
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
          <span className="font-label muted">Shift/Cmd-click · drag & drop · PDF, video, images</span>
        </button>
        <div className="surface-card url-card">
          <LinkIcon size={18} className="muted" aria-hidden="true" />
          <input
            className="text-input"
            placeholder="YouTube or web page URL"
            aria-label="YouTube or web page URL"
            value={urlText}
            disabled={busy}
            onChange={(e) => setUrlText(e.target.value)}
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
            onClick={() => setTab(id)}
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
              onChange={(e) => setHistoryFilter(e.target.value)}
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
