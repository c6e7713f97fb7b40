import { useMemo, useState } from "react";
import { StatusBadge } from "../components/StatusBadge";
import { add_files_from_picker } from "../lib/commands";
import { activeFileName, displayFileName } from "../lib/displayName";
import { fileAddedTime } from "../lib/format";
import { failureText } from "../lib/ipc";
import { useIndexerStatusPoll, useVaultFilesPoll } from "../lib/polls";
import { useVaultPicker } from "../lib/vaultPicker";
import type { Route, VaultFile } from "../lib/types";

const RECENT_COUNT = 6;

export function recentFiles(files: VaultFile[], count = RECENT_COUNT): VaultFile[] {
  // Array.prototype.sort is stable: equal added times keep the listing order.
  return [...files].sort((a, b) => fileAddedTime(b) - fileAddedTime(a)).slice(0, count);
}

export function countByStatus(files: VaultFile[]) {
  let done = 0;
  let working = 0;
  let errors = 0;
  for (const f of files) {
    if (f.status === "indexed") done++;
    else if (f.status === "processing" || f.status === "pending") working++;
    else if (f.status === "error") errors++;
  }
  return { total: files.length, done, working, errors };
}

export function HomeScreen({ onNavigate }: { onNavigate: (route: Route) => void }) {
  const { files, refresh: refreshFiles } = useVaultFilesPoll(2000);
  const { status, vaultPath, refresh: refreshStatus } = useIndexerStatusPoll();
  const [addError, setAddError] = useState<string | null>(null);

  const counts = useMemo(() => countByStatus(files), [files]);
  const recent = useMemo(() => recentFiles(files), [files]);

  const addFiles = async () => {
    setAddError(null);
    try {
      await add_files_from_picker();
    } catch (err) {
      // Copies made before a failed one stay in the vault: show the native text and the new rows.
      setAddError(failureText(err));
      refreshFiles().catch(() => {});
      return;
    }
    try {
      await refreshFiles();
      await refreshStatus();
      onNavigate("documents");
    } catch {
      // a failed refresh ends the sequence quietly
    }
  };

  const changeVault = useVaultPicker({ onPicked: () => refreshFiles().catch(() => {}) });

  const tiles: [string, number][] = [
    ["In vault", counts.total],
    ["Done", counts.done],
    ["Working", counts.working],
    ["Errors", counts.errors],
  ];

  return (
    <div className="screen">
      <div className="home-header">
        <h1 className="headline-md">Home</h1>
        <p className="body-sm">Add files → they become searchable markdown → ask Cursor/Claude via Connections.</p>
      </div>

      <div className="tiles">
        {tiles.map(([label, value]) => (
          <div key={label} className="surface-card tile">
            <span className="font-label muted">{label}</span>
            <span className="display-lg" data-testid={`tile-${label}`}>
              {value}
            </span>
          </div>
        ))}
      </div>

      <div className="home-cards">
        <section className="surface-card home-card">
          <h2 className="headline-sm">Next step</h2>
          <p className="body-md break-anywhere">
            Vault: {vaultPath ? vaultPath : <span className="muted">choose a folder first</span>}
          </p>
          <div className="row-wrap">
            <button type="button" className="btn btn-primary" onClick={addFiles}>
              Add files
            </button>
            <button type="button" className="btn btn-outline" onClick={() => onNavigate("documents")}>
              Upload
            </button>
            <button type="button" className="btn btn-outline" onClick={() => onNavigate("features")}>
              Features
            </button>
            <button type="button" className="btn btn-outline" onClick={() => onNavigate("connections")}>
              Connect AI
            </button>
            <button type="button" className="btn btn-ghost" onClick={changeVault}>
              Change vault
            </button>
          </div>
          {addError ? (
            <p className="body-sm error-text" role="alert">
              {addError}
            </p>
          ) : null}
          {!status.idle ? <p className="body-sm">Indexing {status.active_file ? activeFileName(status.active_file) : "files"}…</p> : null}
        </section>
        <section className="surface-card home-card">
          <h2 className="headline-sm">Optional packs</h2>
          <p className="body-sm">Video, OCR, and Visual understanding download only if you install them.</p>
          <div>
            <button type="button" className="btn btn-secondary" onClick={() => onNavigate("features")}>
              Open Features
            </button>
          </div>
        </section>
      </div>

      <section className="surface-card home-card">
        <div className="row" style={{ justifyContent: "space-between" }}>
          <h2 className="headline-sm">Recent</h2>
          <button type="button" className="btn btn-ghost" onClick={() => onNavigate("documents")}>
            All files
          </button>
        </div>
        {recent.length === 0 ? (
          <p className="body-sm">Nothing indexed yet. Add PDFs, images, or video from Upload.</p>
        ) : (
          <div className="stack">
            {recent.map((file) => (
              <div key={file.id} className="recent-row">
                <span className="recent-name" title={file.name}>
                  {displayFileName(file.name)}
                </span>
                <StatusBadge status={file.status} indexedLabel="Done" />
              </div>
            ))}
          </div>
        )}
      </section>
    </div>
  );
}
