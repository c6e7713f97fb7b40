// A stand-in for the native object the application window injects (see lib/ipc.ts).
import type { IndexerStatus, VaultFile } from "../lib/types";

export type Handler = (args: Record<string, unknown>) => unknown;

export interface FakeBridge {
  calls: { command: string; args: Record<string, unknown> }[];
  handlers: Record<string, Handler>;
  emit: (event: string, payload: unknown) => void;
  listeners: (event: string) => number;
}

// Each handler answers its command; a thrown value becomes the rejection (native errors are strings).
export function installBridge(handlers: Record<string, Handler> = {}): FakeBridge {
  const listeners = new Map<string, Set<(p: unknown) => void>>();
  const bridge: FakeBridge = {
    calls: [],
    handlers,
    emit: (event, payload) => listeners.get(event)?.forEach((h) => h(payload)),
    listeners: (event) => listeners.get(event)?.size ?? 0,
  };
  window.__LIRVEX_IPC__ = {
    invoke(command, args) {
      bridge.calls.push({ command, args });
      const handler = bridge.handlers[command];
      if (!handler) return Promise.reject(`no fake for ${command}`);
      try {
        return Promise.resolve(JSON.parse(JSON.stringify(handler(args) ?? null)));
      } catch (err) {
        return Promise.reject(err);
      }
    },
    listen(event, handler) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event)!.add(handler);
      return () => listeners.get(event)!.delete(handler);
    },
  };
  return bridge;
}

export const NOW = 1_750_000_000;

let seq = 0;
export function vaultFile(name: string, over: Partial<VaultFile> = {}): VaultFile {
  seq++;
  return {
    id: `id-${seq}`,
    path: `/vault/${name}`,
    name,
    mime: null,
    size_bytes: 2048,
    status: "indexed",
    error_message: null,
    chunk_count: 2,
    updated_at: NOW - 60,
    created_at: NOW - 60,
    ...over,
  };
}

export const idleStatus = (): IndexerStatus => ({
  idle: true,
  queue_depth: 0,
  active_file: null,
  indexed_count: 0,
  error_count: 0,
});

// A vault of `files` with an idle indexer and a vault folder, plus any further commands.
export function installVault(files: VaultFile[], extra: Record<string, Handler> = {}): FakeBridge {
  return installBridge({
    list_files: () => files,
    get_indexer_status: idleStatus,
    get_vault_path: () => "/home/ada/Vault",
    ...extra,
  });
}
