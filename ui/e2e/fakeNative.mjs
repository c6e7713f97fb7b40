// A stand-in for the native side, installed into the page before its scripts run. It keeps a small
// vault in memory, walks queued files through pending → processing → indexed, records every command
// call in window.__calls and lets the test fire native events with window.__emit(name, payload).
// Runs inside the browser: everything it needs is inside the function.
export function installFakeNative(config) {
  const now = Math.floor(Date.now() / 1000);
  const DAY = 86400;
  let nextId = 1;
  const mk = (name, status, ageSeconds, extra = {}) => ({
    id: `f${nextId++}`,
    path: `/home/ada/Vault/${name}`,
    name,
    mime: null,
    size_bytes: 1536 + nextId * 1024,
    status,
    error_message: null,
    chunk_count: status === "indexed" ? 3 : 0,
    updated_at: now - ageSeconds,
    created_at: now - ageSeconds,
    ...extra,
  });

  let files = [];
  if (config.bulk) {
    for (let i = 0; i < config.bulk; i++) {
      files.push(mk(`note-${String(i).padStart(5, "0")}.md`, "indexed", DAY * 2 + i, { chunk_count: 1 + (i % 7) }));
    }
  } else if (!config.empty) {
    files = [
      mk("q3_report-final.md", "indexed", 120, { chunk_count: 12, size_bytes: 48211 }),
      mk("config.json", "indexed", 300, { chunk_count: 1, size_bytes: 812 }),
      mk("3fa2b1c0d9e8f7a6b5c4d3e2f1a0b9c8.md", "indexed", 600, { chunk_count: 4 }),
      mk("image-3fa2b1c0d9.md", "processing", 30, { chunk_count: 0 }),
      mk("meeting-notes_2024.md", "pending", 10, { chunk_count: 0 }),
      mk("interview.md", "error", 900, {
        error_message: "Install Video & audio in Features to transcribe this file, then use Reindex errors on the Upload screen.",
      }),
      mk("Reading list.txt", "indexed", DAY * 3, { chunk_count: 2, size_bytes: 2300 }),
      mk("architecture-overview.md", "indexed", DAY * 12, { chunk_count: 9, size_bytes: 120400 }),
      mk("budget 2025.csv", "indexed", DAY * 40, { chunk_count: 5, size_bytes: 1048576 * 2.4 }),
    ];
  }

  let releaseUpdate = null;
  const updateGate = () => new Promise((resolve) => (releaseUpdate = resolve));
  window.__updateNext = () => {
    const release = releaseUpdate;
    releaseUpdate = null;
    release?.();
    return release != null;
  };

  const handlers = new Map();
  const calls = [];
  window.__calls = calls;
  // The file list's JSON text is kept until something changes, as the native side answers with text
  // that the bridge decodes; only the decoding is the page's cost.
  let listText = null;
  window.__fakeFiles = () => {
    listText = null;
    return files;
  };
  window.__emit = (event, payload) => {
    for (const h of handlers.get(event) ?? []) h(payload);
  };
  window.__listening = (event) => (handlers.get(event) ?? new Set()).size;
  window.__finishInstall = (id, failure) => {
    const finish = window.__heldInstalls?.[id];
    if (finish) delete window.__heldInstalls[id];
    finish?.(failure);
    return !!finish;
  };
  // Counts list_files answers, so a measurement can wait for the next poll, and the time spent encoding
  // and decoding answers, which the real bridge spends too and the page's own work does not include.
  window.__listCount = 0;
  window.__bridgeMs = 0;

  const advance = () => {
    listText = null;
    for (const f of files) {
      if (f.status === "processing") {
        f.status = "indexed";
        f.chunk_count = 2;
        f.updated_at = Math.floor(Date.now() / 1000);
        return;
      }
    }
    const next = files.find((f) => f.status === "pending");
    if (next) next.status = "processing";
  };
  if (config.indexing) setInterval(advance, config.indexing);

  const status = () => {
    const active = files.find((f) => f.status === "processing");
    const queued = files.filter((f) => f.status === "pending").length;
    return {
      idle: !active && queued === 0,
      queue_depth: queued,
      active_file: active ? active.name : null,
      indexed_count: files.filter((f) => f.status === "indexed").length,
      error_count: files.filter((f) => f.status === "error").length,
    };
  };

  const addNamed = (names) => {
    for (const n of names) files.unshift(mk(n, "pending", 0));
    return names.length;
  };

  // Account, onboarding and settings state. With `signedOut` the session starts empty and start_login
  // plays the browser's part: a moment later the account is signed in and "desktop-auth-complete" fires.
  const account = {
    signedIn: !config.signedOut,
    onboardingDone: !config.needsOnboarding && !config.signedOut,
    vault: config.signedOut || config.noVault ? null : "/home/ada/Documents/Lirvex Vault",
    watch: [],
  };
  window.__account = account;
  const sampleFeature = (id, name, size, ready) => ({
    id,
    name,
    description: `${name} on this computer.`,
    size_label: size,
    included: false,
    installed: ready,
    ready,
    detail: ready ? "Ready on this computer." : "Install once. After that it works offline.",
  });
  const features = [
    { ...sampleFeature("documents", "Documents", "Included", true), included: true },
    sampleFeature("video", "Video & audio", "About 130 MB download, 300 MB on disk", false),
    sampleFeature("ocr", "Text in images", "About 8 MB download, 24 MB on disk", false),
  ];
  let cloudCancelled = false;
  const later = (ms) => new Promise((r) => setTimeout(r, ms));
  // Long commands answer after `steps` progress events; each step waits `stepMs`.
  const stepMs = config.stepMs ?? 250;
  const mcpConfigured = { cursor: false, claude: false };

  const answers = {
    get_session: () =>
      account.signedIn
        ? { email: "ada@example.com", logged_in: true, user_id: "u1" }
        : { email: null, logged_in: false, user_id: null },
    get_vault_path: () => (account.signedIn ? account.vault : null),
    get_desktop_onboarding_done: () => account.signedIn && account.onboardingDone,
    start_login: () => {
      setTimeout(() => {
        account.signedIn = true;
        window.__emit("desktop-auth-complete", "ada@example.com");
      }, 300);
      return null;
    },
    submit_desktop_onboarding: () => {
      account.onboardingDone = true;
      return null;
    },
    logout: () => {
      account.signedIn = false;
      return null;
    },
    get_app_version: () => "0.1.27",
    list_watch_folders: () => account.watch,
    add_watch_folder: () => {
      const folder = "/home/ada/Papers";
      if (!account.watch.includes(folder)) account.watch.push(folder);
      return folder;
    },
    remove_watch_folder: ({ path }) => {
      account.watch = account.watch.filter((f) => f !== path);
      return null;
    },
    list_features: () => features,
    install_feature: async ({ id }) => {
      // Held installs wait for window.__finishInstall(id, failure text or null) after their first step.
      if (config.holdInstalls) {
        window.__emit("feature-install-progress", { id, message: "Downloading", percent: 30, phase: "downloading" });
        const failure = await new Promise((resolve) => ((window.__heldInstalls ??= {})[id] = resolve));
        if (failure) {
          window.__emit("feature-install-progress", { id, message: failure, percent: 30, detail: "E: Could not get lock /var/lib/dpkg/lock-frontend" });
          throw failure;
        }
      }
      for (let p = 0; p <= 100; p += 25) {
        window.__emit("feature-install-progress", { id, message: `Downloading… ${p}%`, percent: p });
        await later(stepMs);
      }
      const f = features.find((x) => x.id === id);
      if (!f) throw `Unknown feature: ${id}`;
      Object.assign(f, { installed: true, ready: true, detail: "Ready on this computer." });
      return features;
    },
    cloud_sync_now: async () => {
      cloudCancelled = false;
      const total = 8;
      for (let i = 1; i <= total; i++) {
        if (cloudCancelled) {
          window.__emit("cloud-sync-progress", { phase: "cancelled", current: i - 1, total, percent: 0, message: "Cancelled" });
          return { message: `Cancelled after ${i - 1} of ${total} files.`, cancelled: true };
        }
        const percent = Math.round((i / total) * 100);
        window.__emit("cloud-sync-progress", { phase: "index", current: i, total, percent, message: `Uploading text ${i}/${total}` });
        await later(stepMs);
      }
      return { message: `Uploaded ${total} files.`, cancelled: false };
    },
    cloud_pull_now: () => {
      throw "cloud_pull_now is not available yet";
    },
    cancel_cloud_sync: () => {
      cloudCancelled = true;
      return null;
    },
    get_mcp_install_status: () => ({
      cursor_configured: mcpConfigured.cursor,
      claude_desktop_configured: mcpConfigured.claude,
      cursor_path: "/home/ada/.cursor/mcp.json",
      claude_desktop_path: "/home/ada/.config/Claude/claude_desktop_config.json",
    }),
    install_mcp_client: ({ client }) => {
      if (client === "claude-code") {
        return "Run this in a terminal:\n  claude mcp add lirvex -- /opt/lirvex/lirvex_desktop --mcp\n";
      }
      mcpConfigured[client] = true;
      return `Wrote the lirvex entry into ${client === "cursor" ? "/home/ada/.cursor/mcp.json" : "claude_desktop_config.json"}.`;
    },
    get_integration_status: () => ({
      google_drive: { connected: false, account_label: null },
      github: { connected: true, account_label: "ada-l" },
    }),
    get_mcp_config: () => ({ command: "/opt/lirvex/lirvex_desktop", args: ["--mcp"], env: {} }),
    list_files: () => {
      window.__listCount++;
      return files;
    },
    get_indexer_status: status,
    add_files_from_picker: () => {
      if (config.addFails) {
        addNamed(["slides.pdf"]);
        throw "Could not copy report.pdf: Permission denied (os error 13)";
      }
      return addNamed(["slides.pdf", "minutes.docx"]);
    },
    add_folder_from_picker: () => addNamed(["folder-a.md", "folder-b.md", "folder-c.md"]),
    add_paths_to_vault: ({ paths }) => addNamed(paths.map((p) => p.split("/").pop())),
    rename_vault_file: ({ fileId, newName }) => {
      const f = files.find((x) => x.id === fileId);
      if (!f) throw "File not found";
      // the native rule: ".md" is added only to Markdown files
      const md = /\.md$/i.test(f.name);
      f.name = md && !/\.md$/i.test(newName) ? `${newName}.md` : newName;
      return f;
    },
    delete_file: ({ fileId }) => {
      files = files.filter((f) => f.id !== fileId);
      return null;
    },
    reveal_vault_file: () => null,
    reindex_errors: () => {
      let n = 0;
      for (const f of files) if (f.status === "error") (f.status = "pending"), (f.error_message = null), n++;
      return n;
    },
    pick_vault_folder: () => {
      account.vault = "/home/ada/Shared Vault";
      return { path: account.vault, shared_with_other_accounts: !config.signedOut };
    },
    import_web_url: ({ url }) => {
      addNamed(["Example page.md"]);
      return `Imported “Example page” as markdown. Page fetched once; search stays offline.`;
    },
    search_vault: ({ query, mode }) => [
      {
        file_id: "f1",
        file_name: "q3_report-final.md",
        chunk_index: 2,
        content: `## Revenue\nQ3 revenue grew 14% on the back of the new ${query} programme.\n\nThe board asked for a breakdown by region before the next meeting.`,
        score: mode === "keyword" ? 1.0 : 0.8123,
        heading_path: "Q3 report > Revenue",
      },
      {
        file_id: "f3",
        file_name: "3fa2b1c0d9e8f7a6b5c4d3e2f1a0b9c8.md",
        chunk_index: 0,
        content: `# Quarterly planning notes\nGoals for the ${query} work stream and who owns each one.`,
        score: mode === "keyword" ? 1.0 : 0.6407,
        heading_path: null,
      },
    ],
    open_external_url: () => null,
    open_lirvex_web: () => null,
    check_for_updates: () =>
      config.update
        ? {
            current_version: "0.1.27",
            latest_version: "0.2.0",
            update_available: true,
            check_failed: false,
            notes: config.update.notes ?? "Faster search.",
            download_url: "https://lirvex.app/dl/lirvex_0.2.0_amd64.deb",
          }
        : {
            current_version: "0.1.27",
            latest_version: "0.1.27",
            update_available: false,
            check_failed: false,
            notes: "You are on the latest Lirvex Desktop version.",
            download_url: "https://lirvex.app/download",
          },
    // The signed updater: each step of a download waits for window.__updateNext(), so a test can look at
    // the dialog between the progress events.
    "plugin:updater|check": () =>
      config.update?.signed ? { rid: 1, currentVersion: "0.1.27", version: "0.2.0", body: "Faster search." } : null,
    "plugin:updater|download_and_install": async () => {
      const events = [
        { rid: 1, event: "Started", data: { contentLength: 1000 } },
        { rid: 1, event: "Progress", data: { chunkLength: 500 } },
        { rid: 1, event: "Progress", data: { chunkLength: 500 } },
        { rid: 1, event: "Finished", data: {} },
        // the package manager's phases, each counting from 0 again as PackageKit's do
        { rid: 1, event: "Installing", data: { percent: 0, phase: "waiting", message: "" } },
        { rid: 1, event: "Installing", data: { percent: 50, phase: "installing", message: "Installing" } },
        { rid: 1, event: "Installing", data: { percent: 10, phase: "installing", message: "Installing" } },
      ];
      for (const e of events) {
        await updateGate();
        window.__emit("lirvex-updater-progress", e);
      }
      await updateGate();
      // the package manager's outcome: installed (null), declined (handed to the installer) or failed
      if (config.update.installFails) throw config.update.installFails;
      return config.update.handedOver ?? null;
    },
    "plugin:process|restart": () => {
      if (config.update?.restartFails) throw config.update.restartFails;
      return null;
    },
    install_desktop_update: ({ downloadUrl }) => {
      if (config.update?.installError) throw config.update.installError;
      const name = downloadUrl.slice(downloadUrl.lastIndexOf("/") + 1).split("?")[0];
      return `Downloaded lirvex-update-${name}. Open the installer to finish updating, then quit this app.`;
    },
  };

  window.__LIRVEX_IPC__ = {
    invoke(command, args) {
      calls.push({ command, args });
      const answer = answers[command];
      if (!answer) return Promise.reject(`Unknown command: ${command}`);
      try {
        // a JSON round trip, as the real bridge decodes a fresh answer every time
        const t0 = performance.now();
        let text;
        if (command === "list_files") {
          answer(args);
          text = listText ??= JSON.stringify(files);
        } else {
          if (command !== "get_indexer_status" && command !== "get_vault_path") listText = null;
          const value = answer(args);
          if (value && typeof value.then === "function") return value.then((v) => JSON.parse(JSON.stringify(v ?? null)));
          text = JSON.stringify(value ?? null);
        }
        const decoded = JSON.parse(text);
        window.__bridgeMs += performance.now() - t0;
        return Promise.resolve(decoded);
      } catch (err) {
        return Promise.reject(err);
      }
    },
    listen(event, handler) {
      if (!handlers.has(event)) handlers.set(event, new Set());
      handlers.get(event).add(handler);
      return () => handlers.get(event).delete(handler);
    },
  };
}
