// The two polls that keep a screen's view of the vault fresh.
//
// Answers that did not change keep the previous objects (and the previous list when nothing at all
// changed), so an idle poll re-renders nothing and a change re-renders only the rows it touched.

import { useCallback, useEffect, useRef, useState } from "react";
import { get_indexer_status, get_vault_path, list_files } from "./commands";
import type { IndexerStatus, VaultFile } from "./types";

export const IDLE_STATUS: IndexerStatus = {
  idle: true,
  queue_depth: 0,
  active_file: null,
  indexed_count: 0,
  error_count: 0,
};

export function shallowEqual(a: object, b: object): boolean {
  if (a === b) return true;
  const ka = Object.keys(a);
  const kb = Object.keys(b);
  if (ka.length !== kb.length) return false;
  for (const k of ka) {
    if ((a as Record<string, unknown>)[k] !== (b as Record<string, unknown>)[k]) return false;
  }
  return true;
}

// `next` with every record equal to one in `prev` (same id, same fields) replaced by that old record;
// `prev` itself when the two lists hold equal records in the same order.
export function reuseUnchanged(prev: VaultFile[], next: VaultFile[]): VaultFile[] {
  if (prev === next) return prev;
  const byId = new Map<string, VaultFile>();
  for (const f of prev) byId.set(f.id, f);
  let sameOrder = prev.length === next.length;
  const merged = next.map((f, i) => {
    const old = byId.get(f.id);
    const kept = old && shallowEqual(old, f) ? old : f;
    if (sameOrder && prev[i] !== kept) sameOrder = false;
    return kept;
  });
  return sameOrder ? prev : merged;
}

export interface VaultFilesPoll {
  files: VaultFile[];
  loading: boolean;
  refresh: () => Promise<void>;
}

export function useVaultFilesPoll(periodMs = 0): VaultFilesPoll {
  const [files, setFiles] = useState<VaultFile[]>([]);
  const [loading, setLoading] = useState(true);
  // The last values handed to React: an unchanged answer then sets nothing at all (a set state call
  // with an equal value can still cost React a render of the screen before it bails out).
  const last = useRef({ files: [] as VaultFile[], loading: true });

  const refresh = useCallback(async () => {
    try {
      const next = await list_files();
      const merged = reuseUnchanged(last.current.files, Array.isArray(next) ? next : []);
      if (merged !== last.current.files) {
        last.current.files = merged;
        setFiles(merged);
      }
    } finally {
      if (last.current.loading) {
        last.current.loading = false;
        setLoading(false);
      }
    }
  }, []);

  useEffect(() => {
    refresh().catch(() => {});
    if (!periodMs) return;
    const timer = window.setInterval(() => {
      refresh().catch(() => {});
    }, periodMs);
    return () => window.clearInterval(timer);
  }, [periodMs, refresh]);

  return { files, loading, refresh };
}

export interface IndexerStatusPoll {
  status: IndexerStatus;
  vaultPath: string | null;
  refresh: () => Promise<void>;
}

export function useIndexerStatusPoll(periodMs = 2000): IndexerStatusPoll {
  const [state, setState] = useState<{ status: IndexerStatus; vaultPath: string | null }>({
    status: IDLE_STATUS,
    vaultPath: null,
  });
  const last = useRef(state);

  const refresh = useCallback(async () => {
    const [status, vaultPath] = await Promise.all([get_indexer_status(), get_vault_path()]);
    const prev = last.current;
    const sameStatus = shallowEqual(prev.status, status);
    if (sameStatus && prev.vaultPath === vaultPath) return;
    last.current = { status: sameStatus ? prev.status : status, vaultPath };
    setState(last.current);
  }, []);

  useEffect(() => {
    refresh().catch(() => {});
    const timer = window.setInterval(() => {
      refresh().catch(() => {});
    }, periodMs);
    return () => window.clearInterval(timer);
  }, [periodMs, refresh]);

  return { status: state.status, vaultPath: state.vaultPath, refresh };
}
