// The optional features and their installs, kept for the whole application rather than by one list: leaving
// Features during an install keeps its progress, a queued install stays queued, and a failure waits at its row
// until the person tries again. Every FeatureList (Features, Settings, onboarding) shows this one store.
//
// Installs run one at a time from here: a second Install waits as queued and starts when the running one ends,
// so the system's package manager is asked once at a time.

import { useSyncExternalStore } from "react";
import { install_feature, isDesktopApp, list_features } from "./commands";
import { featureErrorText } from "./errors";
import { listenEvent } from "./ipc";
import { extraDetail, progressMessage, rising } from "./progress";
import type { FeatureInfo, FeatureInstallProgress } from "./types";

export type RowInstall =
  | { state: "queued" }
  | { state: "running"; message: string; percent: number; detail: string | null }
  | { state: "failed"; error: string; detail: string | null };

export interface FeatureStoreState {
  features: FeatureInfo[];
  installs: Readonly<Record<string, RowInstall>>;
  // A failed load of the list, which belongs to no row.
  loadError: string | null;
}

const EMPTY: FeatureStoreState = { features: [], installs: {}, loadError: null };

let state: FeatureStoreState = EMPTY;
let queue: string[] = [];
let running: string | null = null;
// Moves on at every reset, so an install of an earlier store ends without touching this one.
let generation = 0;
let endEvents: (() => void) | null = null;
const listeners = new Set<() => void>();

function set(next: Partial<FeatureStoreState>) {
  state = { ...state, ...next };
  for (const l of listeners) l();
}

function setInstall(id: string, install: RowInstall | null) {
  const installs = { ...state.installs };
  if (install) installs[id] = install;
  else delete installs[id];
  set({ installs });
}

function onProgress(payload: unknown) {
  const p = (payload ?? {}) as Partial<FeatureInstallProgress>;
  if (typeof p.id !== "string") return;
  const row = state.installs[p.id];
  // Only the install this page started: a stray or late record has nothing to move.
  if (!row || row.state !== "running") return;
  setInstall(p.id, {
    state: "running",
    message: progressMessage(p.message, p.phase, row.message),
    percent: rising(row.percent, p.percent),
    detail: typeof p.detail === "string" ? p.detail : row.detail,
  });
}

// The event is heard for the application's lifetime, from the first use of the store.
function listen() {
  if (endEvents || !isDesktopApp()) return;
  endEvents = listenEvent("feature-install-progress", onProgress);
}

// Loads the list. A failure stays at a row that is still not ready; one whose feature has become ready since
// (installed some other way) goes, unless `keepFailures` (the load that follows the failure itself).
export async function loadFeatures(keepFailures = false): Promise<void> {
  listen();
  const at = generation;
  try {
    const list = await list_features();
    if (at !== generation) return;
    const features = Array.isArray(list) ? list : [];
    let installs = state.installs;
    if (!keepFailures) {
      const ready = new Set(features.filter((f) => f.ready || f.included).map((f) => f.id));
      const kept = Object.entries(installs).filter(([id, row]) => !(row.state === "failed" && ready.has(id)));
      if (kept.length !== Object.keys(installs).length) installs = Object.fromEntries(kept);
    }
    set({ features, installs, loadError: null });
  } catch (err) {
    if (at === generation) set({ loadError: featureErrorText(err, "Could not load features") });
  }
}

async function run(id: string) {
  const at = generation;
  running = id;
  setInstall(id, { state: "running", message: "Starting…", percent: 0, detail: null });
  try {
    const list = await install_feature(id);
    if (at !== generation) return;
    setInstall(id, null);
    if (Array.isArray(list)) set({ features: list });
  } catch (err) {
    if (at !== generation) return;
    const row = state.installs[id];
    const error = featureErrorText(err, "Install failed");
    setInstall(id, { state: "failed", error, detail: extraDetail(error, row?.state === "running" ? row.detail : null) });
    // A feature that became ready before the failure shows as ready.
    await loadFeatures(true);
  } finally {
    if (at === generation) {
      running = null;
      const next = queue.shift();
      if (next !== undefined) void run(next);
    }
  }
}

// Starts the install, or queues it behind the one that runs; pressing Install on a queued or running row does
// nothing more.
export function installFeature(id: string): void {
  listen();
  const row = state.installs[id];
  if (row && row.state !== "failed") return;
  if (running !== null) {
    queue.push(id);
    setInstall(id, { state: "queued" });
    return;
  }
  void run(id);
}

export function useFeatureStore(): FeatureStoreState {
  return useSyncExternalStore(
    (fn) => {
      listeners.add(fn);
      return () => listeners.delete(fn);
    },
    () => state,
  );
}

// For tests: back to an empty store that hears no event.
export function resetFeatureStore(): void {
  generation++;
  endEvents?.();
  endEvents = null;
  queue = [];
  running = null;
  state = EMPTY;
  for (const l of listeners) l();
}
