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
        error_message: "Install Video & audio in Features to transcribe this file, then reindex.",
      }),
      mk("Reading list.txt", "indexed", DAY * 3, { chunk_count: 2, size_bytes: 2300 }),
      mk("architecture-overview.md", "indexed", DAY * 12, { chunk_count: 9, size_bytes: 120400 }),
      mk("budget 2025.csv", "indexed", DAY * 40, { chunk_count: 5, size_bytes: 1048576 * 2.4 }),
    ];
  }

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

  const answers = {
    get_session: () => ({ email: "ada@example.com", logged_in: true, user_id: "u1" }),
    get_vault_path: () => "/home/ada/Documents/Lirvex Vault",
    get_desktop_onboarding_done: () => !config.needsOnboarding,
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
    pick_vault_folder: () => ({ path: "/home/ada/Shared Vault", shared_with_other_accounts: true }),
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
    check_for_updates: () => ({
      current_version: "0.1.27",
      latest_version: "0.1.27",
      update_available: false,
      check_failed: false,
      notes: "You are on the latest Lirvex Desktop version.",
      download_url: "https://lirvex.app/download",
    }),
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
          text = JSON.stringify(answer(args) ?? null);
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
