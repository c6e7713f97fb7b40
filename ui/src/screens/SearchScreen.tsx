import { memo, useEffect, useMemo, useState, type FormEvent } from "react";
import { Check, Copy } from "lucide-react";
import { PageHeader } from "../components/PageHeader";
import { VirtualList } from "../components/VirtualList";
import { useCopyMarker } from "../lib/clipboard";
import { list_files, search_vault } from "../lib/commands";
import { displayFileName, hidesStoredName } from "../lib/displayName";
import { askPrompt, sectionSuffix } from "../lib/format";
import { failureText } from "../lib/ipc";
import type { SearchHit, VaultFile } from "../lib/types";

type Mode = "name" | "keyword" | "semantic";
const TOP_K = 10;
const SNIPPET_CHARS = 600;

export function matchingFiles(files: VaultFile[], query: string): VaultFile[] {
  const needle = query.trim().toLowerCase();
  if (!needle) return files;
  return files.filter((f) => f.name.toLowerCase().includes(needle));
}

export function snippet(content: string): string {
  return content.length > SNIPPET_CHARS ? `${content.slice(0, SNIPPET_CHARS)}…` : content;
}

function CopyIcon({ on }: { on: boolean }) {
  return on ? <Check size={14} aria-hidden="true" /> : <Copy size={14} aria-hidden="true" />;
}

const FileCard = memo(function FileCard({
  file,
  copied,
  onCopy,
}: {
  file: VaultFile;
  copied: "prompt" | "name" | null;
  onCopy: (key: string, text: string) => void;
}) {
  return (
    <div className="surface-card result-card" data-testid="name-result">
      <div className="headline-sm break-anywhere" style={{ fontSize: "0.95rem", overflowWrap: "break-word" }}>
        {displayFileName(file.name)}
      </div>
      {hidesStoredName(file.name) ? <div className="body-sm">{file.name}</div> : null}
      <div className="body-sm">
        {file.status}
        {sectionSuffix(file.chunk_count)}
      </div>
      {file.status === "indexed" ? (
        <>
          <hr className="result-rule" />
          <div className="body-sm">Ask your AI: “{askPrompt(file.name)}”</div>
          <div className="row-wrap">
            <button type="button" className="btn btn-primary" onClick={() => onCopy(file.id, askPrompt(file.name))}>
              <CopyIcon on={copied === "prompt"} />
              {copied === "prompt" ? "Copied prompt" : "Copy ask prompt"}
            </button>
            <button type="button" className="btn btn-outline" onClick={() => onCopy(`n-${file.id}`, file.name)}>
              <CopyIcon on={copied === "name"} />
              {copied === "name" ? "Copied name" : "Copy filename"}
            </button>
          </div>
        </>
      ) : null}
    </div>
  );
});

function HitCard({ hit, hitKey, copied, onCopy }: { hit: SearchHit; hitKey: string; copied: string | null; onCopy: (key: string, text: string) => void }) {
  const promptOn = copied === hitKey;
  const snippetOn = copied === `c-${hitKey}`;
  return (
    <div className="surface-card result-card" data-testid="hit-result">
      <div className="hit-header">
        <span className="headline-sm break-anywhere" style={{ fontSize: "0.9375rem" }}>
          {displayFileName(hit.file_name, hit.content)}
        </span>
        <span className="font-label muted">{Number(hit.score).toFixed(3)}</span>
      </div>
      {hit.heading_path ? <div className="body-sm">{hit.heading_path}</div> : null}
      <div className="body-md hit-content">{snippet(hit.content)}</div>
      <div className="row-wrap">
        <button type="button" className="btn btn-outline" onClick={() => onCopy(hitKey, askPrompt(hit.file_name))}>
          <CopyIcon on={promptOn} />
          {promptOn ? "Copied" : "Copy ask prompt"}
        </button>
        <button type="button" className="btn btn-outline" onClick={() => onCopy(`c-${hitKey}`, hit.content)}>
          <CopyIcon on={snippetOn} />
          {snippetOn ? "Copied" : "Copy this snippet"}
        </button>
      </div>
    </div>
  );
}

const fileKey = (f: VaultFile) => f.id;

export function SearchScreen() {
  const [query, setQuery] = useState("");
  const [mode, setMode] = useState<Mode>("name");
  const [files, setFiles] = useState<VaultFile[]>([]);
  const [hits, setHits] = useState<SearchHit[]>([]);
  const [searching, setSearching] = useState(false);
  const [copied, copy] = useCopyMarker();
  const [error, setError] = useState<string | null>(null);
  // Whether a content search ran in this mode: before one, "no matches" would not be true.
  const [searched, setSearched] = useState(false);

  useEffect(() => {
    list_files()
      .then((answer) => setFiles(Array.isArray(answer) ? answer : []))
      .catch(() => {});
  }, []);

  const matches = useMemo(() => (mode === "name" ? matchingFiles(files, query) : []), [files, query, mode]);

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    const trimmed = query.trim();
    if (mode === "name" || !trimmed) return;
    setSearching(true);
    setError(null);
    try {
      const answer = await search_vault(trimmed, mode, TOP_K);
      setHits(Array.isArray(answer) ? answer : []);
    } catch (err) {
      setHits([]);
      setError(failureText(err));
    } finally {
      setSearching(false);
      setSearched(true);
    }
  };

  const changeMode = (next: Mode) => {
    setMode(next);
    setHits([]);
    setSearched(false);
  };

  let emptyLine: string | null = null;
  if (mode === "name" && matches.length === 0) {
    emptyLine = files.length === 0 ? "No files in your vault yet. Add some on Upload." : "No filenames match that filter.";
  } else if (mode !== "name" && searched && !searching && hits.length === 0 && query.trim()) {
    emptyLine = "No content matches. Try By name, or wait for indexing to finish.";
  }

  const renderFile = (f: VaultFile) => (
    <FileCard file={f} copied={copied === f.id ? "prompt" : copied === `n-${f.id}` ? "name" : null} onCopy={copy} />
  );

  return (
    <div className="search-screen">
      <PageHeader
        title="Search"
        description="Find files by name, or search indexed content with keyword / semantic search."
      />
      <form className="surface-card search-form" onSubmit={submit}>
        <input
          className="text-input"
          aria-label="Search"
          placeholder={mode === "name" ? "Filter by filename…" : "Search indexed content…"}
          value={query}
          onChange={(e) => setQuery(e.target.value)}
        />
        <select
          className="text-input"
          aria-label="Search mode"
          value={mode}
          onChange={(e) => changeMode(e.target.value as Mode)}
        >
          <option value="name">By name</option>
          <option value="keyword">Keyword</option>
          <option value="semantic">Semantic</option>
        </select>
        {mode !== "name" ? (
          <button type="submit" className="btn btn-primary" disabled={searching}>
            {searching ? "Searching…" : "Search"}
          </button>
        ) : null}
      </form>
      <p className="body-sm" data-testid="search-info">
        {mode !== "name"
          ? "Content search uses the local index (chunks). Originals stay in your vault folder."
          : matches.length === files.length
            ? `${files.length} ${files.length === 1 ? "file" : "files"} in your vault`
            : `${matches.length} of ${files.length} ${files.length === 1 ? "file" : "files"} match the filter`}
      </p>
      {error ? (
        <p className="body-sm error-text" role="alert" style={{ marginTop: "0.5rem" }}>
          {error}
        </p>
      ) : null}
      {mode === "name" ? (
        <VirtualList items={matches} rowKey={fileKey} renderRow={renderFile} estimate={72} gap={10} className="results-list" />
      ) : (
        <div className="results">
          {hits.map((hit, i) => {
            const key = `${hit.file_id}-${hit.chunk_index}-${i}`;
            return <HitCard key={key} hit={hit} hitKey={key} copied={copied} onCopy={copy} />;
          })}
        </div>
      )}
      {emptyLine ? (
        <p className="body-md muted" style={{ marginTop: "0.75rem" }}>
          {emptyLine}
        </p>
      ) : null}
    </div>
  );
}
