import { memo, useCallback, useRef, useState } from "react";
import { Check, Copy, FolderOpen } from "lucide-react";
import { useCopyMarker } from "../lib/clipboard";
import { displayFileName, hidesStoredName } from "../lib/displayName";
import { failureText } from "../lib/ipc";
import { useModalFocus } from "../lib/modalFocus";
import { askPrompt, fileAddedTime, formatFileDate, formatFileSize, sectionSuffix } from "../lib/format";
import type { VaultFile } from "../lib/types";
import { StatusBadge } from "./StatusBadge";
import { VirtualList } from "./VirtualList";

const DEFAULT_EMPTY = "No files yet. Add files above to start indexing.";
const FEATURE_WORDS = /features|ocr|video|visual|whisper|tesseract/i;

interface FileListProps {
  files: VaultFile[];
  onDelete: (fileId: string) => void;
  onRename: (fileId: string, newName: string) => Promise<unknown>;
  onReveal: (fileId: string) => void;
  onOpenFeatures: () => void;
  emptyText?: string;
  indexedLabel?: string;
  showDate?: boolean;
}

// How the rename dialog treats a file's type. The native side appends ".md" only to Markdown files and
// keeps every other name as given, so the page keeps a non-Markdown file's extension itself: the input
// holds the stem and the extension stays fixed beside it.
export interface RenamePlan {
  initialText: string;
  suffix: string;
  markdown: boolean;
}

export function renamePlan(storedName: string): RenamePlan {
  if (/\.md$/i.test(storedName)) return { initialText: storedName.slice(0, -3), suffix: "", markdown: true };
  const dot = storedName.lastIndexOf(".");
  if (dot <= 0 || dot === storedName.length - 1) return { initialText: storedName, suffix: "", markdown: false };
  return { initialText: storedName.slice(0, dot), suffix: storedName.slice(dot), markdown: false };
}

export function renameTarget(plan: RenamePlan, trimmed: string): string {
  if (plan.markdown) return trimmed.endsWith(".md") ? trimmed : `${trimmed}.md`;
  if (!plan.suffix) return trimmed;
  return trimmed.toLowerCase().endsWith(plan.suffix.toLowerCase()) ? trimmed : `${trimmed}${plan.suffix}`;
}

type Copied = "prompt" | "name" | null;

interface RowProps {
  file: VaultFile;
  indexedLabel: string;
  showDate: boolean;
  copied: Copied;
  onReveal: (id: string) => void;
  onDelete: (id: string) => void;
  onRename: (file: VaultFile) => void;
  onCopy: (key: string, text: string) => void;
  onOpenFeatures: () => void;
}

const FileRow = memo(function FileRow({
  file,
  indexedLabel,
  showDate,
  copied,
  onReveal,
  onDelete,
  onRename,
  onCopy,
  onOpenFeatures,
}: RowProps) {
  const date = showDate ? formatFileDate(fileAddedTime(file)) : "";
  const indexed = file.status === "indexed";
  const error = file.status === "error" && file.error_message ? file.error_message : "";
  return (
    <div className="surface-card file-card" data-testid="file-row">
      <div className="file-card-main">
        <div className="file-card-text">
          <div className="file-name-line">
            <button type="button" className="headline-sm file-name" title="Show in vault folder" onClick={() => onReveal(file.id)}>
              {displayFileName(file.name)}
            </button>
            {hidesStoredName(file.name) ? <span className="body-sm stored-name">{file.name}</span> : null}
            <StatusBadge status={file.status} indexedLabel={indexedLabel} />
          </div>
          <div className="file-meta">
            {date ? `${date} · ` : ""}
            {formatFileSize(file.size_bytes)}
            {sectionSuffix(file.chunk_count)}
          </div>
        </div>
        <div className="file-actions">
          <button type="button" className="btn btn-outline btn-small" onClick={() => onReveal(file.id)}>
            <FolderOpen size={12} aria-hidden="true" />
            Show
          </button>
          {indexed ? (
            <>
              <button type="button" className="btn btn-primary btn-small" onClick={() => onCopy(file.id, askPrompt(file.name))}>
                {copied === "prompt" ? <Check size={12} aria-hidden="true" /> : <Copy size={12} aria-hidden="true" />}
                {copied === "prompt" ? "Copied" : "Copy prompt"}
              </button>
              <button type="button" className="btn btn-outline btn-small" onClick={() => onCopy(`name-${file.id}`, file.name)}>
                {copied === "name" ? <Check size={12} aria-hidden="true" /> : <Copy size={12} aria-hidden="true" />}
                Name
              </button>
            </>
          ) : null}
          <button type="button" className="btn btn-outline btn-small" onClick={() => onRename(file)}>
            Rename
          </button>
          <button type="button" className="btn btn-outline btn-small" onClick={() => onDelete(file.id)}>
            Delete
          </button>
        </div>
      </div>
      {error ? (
        <div className="file-error">
          <span>{error}</span>
          {FEATURE_WORDS.test(error) ? (
            <button type="button" className="btn btn-outline btn-small" onClick={onOpenFeatures}>
              Open Features
            </button>
          ) : null}
        </div>
      ) : null}
    </div>
  );
});

// Keeps the latest props in a ref so the row callbacks stay the same functions across renders
// (rows are memoised; new callbacks on every parent render would re-render all of them).
function useLatest<T>(value: T) {
  const ref = useRef(value);
  ref.current = value;
  return ref;
}

interface RenameState {
  fileId: string;
  plan: RenamePlan;
  text: string;
  saving: boolean;
  error: string | null;
}

export function FileList({
  files,
  onDelete,
  onRename,
  onReveal,
  onOpenFeatures,
  emptyText,
  indexedLabel = "Indexed",
  showDate = false,
}: FileListProps) {
  const props = useLatest({ onDelete, onRename, onReveal, onOpenFeatures });
  const [copied, copy] = useCopyMarker();
  const [rename, setRename] = useState<RenameState | null>(null);

  const reveal = useCallback((id: string) => props.current.onReveal(id), [props]);
  const remove = useCallback((id: string) => props.current.onDelete(id), [props]);
  const openFeatures = useCallback(() => props.current.onOpenFeatures(), [props]);
  const openRename = useCallback((file: VaultFile) => {
    const plan = renamePlan(file.name);
    setRename({ fileId: file.id, plan, text: plan.initialText, saving: false, error: null });
  }, []);

  const save = async () => {
    if (!rename || rename.saving) return;
    const trimmed = rename.text.trim();
    if (!trimmed) {
      setRename({ ...rename, error: "Enter a name" });
      return;
    }
    setRename({ ...rename, saving: true, error: null });
    try {
      await props.current.onRename(rename.fileId, renameTarget(rename.plan, trimmed));
      setRename(null);
    } catch (err) {
      setRename((r) => (r ? { ...r, saving: false, error: failureText(err) } : r));
    }
  };
  const close = () => {
    if (rename && !rename.saving) setRename(null);
  };

  const dialog = rename ? (
    <RenameDialog state={rename} onText={(text) => setRename({ ...rename, text })} onSave={save} onClose={close} />
  ) : null;

  if (files.length === 0) {
    return (
      <>
        <div className="surface-card empty-card">{emptyText ?? DEFAULT_EMPTY}</div>
        {dialog}
      </>
    );
  }

  const renderRow = (file: VaultFile) => (
    <FileRow
      file={file}
      indexedLabel={indexedLabel}
      showDate={showDate}
      copied={copied === file.id ? "prompt" : copied === `name-${file.id}` ? "name" : null}
      onReveal={reveal}
      onDelete={remove}
      onRename={openRename}
      onCopy={copy}
      onOpenFeatures={openFeatures}
    />
  );
  return (
    <>
      <VirtualList items={files} rowKey={fileKey} renderRow={renderRow} estimate={78} gap={6} className="file-list" />
      {dialog}
    </>
  );
}

const fileKey = (file: VaultFile) => file.id;

interface RenameDialogProps {
  state: RenameState;
  onText: (text: string) => void;
  onSave: () => void;
  onClose: () => void;
}

function RenameDialog({ state, onText, onSave, onClose }: RenameDialogProps) {
  const input = useRef<HTMLInputElement>(null);
  const card = useModalFocus(true, { onEscape: onClose, initial: input });
  return (
    <div className="modal-backdrop" role="dialog" aria-modal="true" aria-label="Rename file" onClick={onClose}>
      <div ref={card} tabIndex={-1} className="surface-card modal-card" onClick={(e) => e.stopPropagation()}>
        <h3 className="headline-sm" style={{ margin: 0 }}>
          Rename
        </h3>
        <p className="body-sm" style={{ margin: 0 }}>
          Choose a simple name you will remember when searching.
        </p>
        <div className="name-field">
          <input
            ref={input}
            className="text-input"
            placeholder="My notes"
            value={state.text}
            disabled={state.saving}
            aria-label="New name"
            onChange={(e) => onText(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === "Enter") {
                e.preventDefault();
                onSave();
              }
            }}
          />
          {state.plan.suffix ? <span className="body-md muted">{state.plan.suffix}</span> : null}
        </div>
        {state.error ? (
          <p className="body-sm error-text" role="alert" style={{ margin: 0 }}>
            {state.error}
          </p>
        ) : null}
        <div className="modal-actions">
          <button type="button" className="btn btn-outline" disabled={state.saving} onClick={onClose}>
            Cancel
          </button>
          <button type="button" className="btn btn-primary" disabled={state.saving} onClick={onSave}>
            {state.saving ? "Saving…" : "Save"}
          </button>
        </div>
      </div>
    </div>
  );
}
