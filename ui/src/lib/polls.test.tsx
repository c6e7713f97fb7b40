import { act, render } from "@testing-library/react";
import { Profiler } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { useIndexerStatusPoll, reuseUnchanged, useVaultFilesPoll } from "./polls";
import { idleStatus, installBridge, vaultFile } from "../test/fakeBridge";
import type { VaultFile } from "./types";

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

const tick = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));

describe("reuseUnchanged", () => {
  it("keeps the old list when nothing changed, and the old records that did not change", () => {
    const a = vaultFile("a.md");
    const b = vaultFile("b.md");
    const prev = [a, b];
    expect(reuseUnchanged(prev, JSON.parse(JSON.stringify(prev)))).toBe(prev);

    const next = JSON.parse(JSON.stringify(prev)) as VaultFile[];
    next[1].status = "error";
    const merged = reuseUnchanged(prev, next);
    expect(merged).not.toBe(prev);
    expect(merged[0]).toBe(a);
    expect(merged[1]).toBe(next[1]);

    const reordered = reuseUnchanged(prev, [next[0], JSON.parse(JSON.stringify(a))].reverse());
    expect(reordered).not.toBe(prev);
    expect(reordered[1]).toBe(a);
  });
});

function FileNames({ files, onRender }: { files: VaultFile[]; onRender: () => void }) {
  onRender();
  return <>{files.map((f) => `${f.name}:${f.status}`).join(",")}</>;
}

function FilesProbe({ period, onRender }: { period: number; onRender: () => void }) {
  const { files, loading } = useVaultFilesPoll(period);
  return <div data-testid="files">{loading ? "loading" : <FileNames files={files} onRender={onRender} />}</div>;
}

describe("useVaultFilesPoll", () => {
  it("renders nothing again while the answers stay the same, and renders a change", async () => {
    const files = [vaultFile("a.md"), vaultFile("b.md", { status: "pending" })];
    const bridge = installBridge({ list_files: () => files });
    let renders = 0;
    let commits = 0;
    const { getByTestId } = render(
      <Profiler id="p" onRender={() => commits++}>
        <FilesProbe period={1500} onRender={() => renders++} />
      </Profiler>,
    );
    await tick(0);
    expect(getByTestId("files").textContent).toBe("a.md:indexed,b.md:pending");
    const [rendersBefore, commitsBefore] = [renders, commits];
    await tick(1500 * 5);
    expect(bridge.calls.filter((c) => c.command === "list_files")).toHaveLength(6);
    expect(renders).toBe(rendersBefore);
    expect(commits).toBe(commitsBefore);

    files[1].status = "indexed";
    await tick(1500);
    expect(getByTestId("files").textContent).toBe("a.md:indexed,b.md:indexed");
  });

  it("keeps the last list when a poll fails, and does not poll at period 0", async () => {
    let fail = false;
    const bridge = installBridge({
      list_files: () => {
        if (fail) throw "database is locked";
        return [vaultFile("kept.md")];
      },
    });
    const { getByTestId, rerender } = render(<FilesProbe period={1000} onRender={() => {}} />);
    await tick(0);
    fail = true;
    await tick(3000);
    expect(getByTestId("files").textContent).toBe("kept.md:indexed");
    const calls = bridge.calls.length;
    rerender(<FilesProbe period={0} onRender={() => {}} />);
    await tick(10000);
    expect(bridge.calls.length).toBe(calls + 1);
  });
});

function StatusProbe() {
  const { status, vaultPath } = useIndexerStatusPoll(800);
  return <div data-testid="status">{`${status.queue_depth}|${vaultPath}`}</div>;
}

describe("useIndexerStatusPoll", () => {
  it("applies the two answers together: a failed vault path keeps the old status too", async () => {
    let depth = 1;
    let pathFails = false;
    installBridge({
      get_indexer_status: () => ({ ...idleStatus(), idle: false, queue_depth: depth }),
      get_vault_path: () => {
        if (pathFails) throw "poisoned lock";
        return "/vault";
      },
    });
    const { getByTestId } = render(<StatusProbe />);
    await tick(0);
    expect(getByTestId("status").textContent).toBe("1|/vault");
    depth = 5;
    pathFails = true;
    await tick(800);
    expect(getByTestId("status").textContent).toBe("1|/vault");
    pathFails = false;
    await tick(800);
    expect(getByTestId("status").textContent).toBe("5|/vault");
  });
});
