// The desktop application with a probe: once the page has loaded, the window runs a fixed script in the page
// that calls commands through the bridge exactly as the front end does (receiving one event in the bridge
// journey), and writes what it saw as one "[e2e] ..." line on standard error. Built for the desktop end-to-end
// test only.
#include "app/desktop.h"

#include <webkit2/webkit2.h>

#include "util/json.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <memory>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Phase one subscribes to an event; the native side then emits it; phase two reports everything.
constexpr const char* kSubscribe = R"JS(
  window.__lirvexProbe = { events: [] };
  window.__lirvexProbe.unlisten = window.__LIRVEX_IPC__.listen('lirvex-e2e-ping', (p) => window.__lirvexProbe.events.push(p));
  return true;
)JS";

constexpr const char* kReport = R"JS(
  const ipc = window.__LIRVEX_IPC__;
  const out = { bridge: typeof ipc };
  const settle = (p) => p.then((v) => ({ ok: v }), (e) => ({ err: e }));
  out.version = await settle(ipc.invoke('get_app_version', {}));
  out.session = await settle(ipc.invoke('get_session', {}));
  out.onboardingDone = await settle(ipc.invoke('get_desktop_onboarding_done', {}));
  out.unknown = await settle(ipc.invoke('Get_app_version', {}));
  out.badArgs = await settle(ipc.invoke('search_vault', { query: 'q', mode: 'keyword', topK: '10' }));
  out.aclRefused = await settle(ipc.invoke('plugin:window|set_title', { value: 'x' }));
  out.aclAllowed = await settle(ipc.invoke('plugin:app|version', {}));
  out.shellFile = await settle(ipc.invoke('plugin:shell|open', { path: 'file:///etc/passwd' }));
  out.importLink = await settle(ipc.invoke('import_web_url', { url: 'http://localhost:9/page' }));
  for (let i = 0; i < 50 && window.__lirvexProbe.events.length === 0; i++) await new Promise((r) => setTimeout(r, 20));
  out.events = window.__lirvexProbe.events;
  window.__lirvexProbe.unlisten();
  try { eval('1'); out.evalBlocked = false; } catch (e) { out.evalBlocked = true; }
  // The desktop's dark preference may arrive a moment after the page (the portal answers asynchronously).
  const dark = () => matchMedia('(prefers-color-scheme: dark)').matches;
  for (let i = 0; i < 100 && !dark(); i++) await new Promise((r) => setTimeout(r, 20));
  out.prefersDark = dark();
  out.theme = document.documentElement.getAttribute('data-theme');
  // A copy after an await, as the screens make them: no user gesture is left by then.
  out.clipboard = await settle(navigator.clipboard.writeText('lirvex clipboard probe').then(() => navigator.clipboard.readText()));
  out.origin = location.origin;
  out.title = document.title;
  return JSON.stringify(out);
)JS";

// The update dialog for a release the service announces: nothing opens by itself; Settings' "Check for updates"
// opens it, then the update is started and watched.
constexpr const char* kUpdateRun = R"JS(
  const events = [];
  const unlisten = window.__LIRVEX_IPC__.listen('lirvex-updater-progress', (p) => events.push(p.event));
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const dialog = () => document.querySelector('[role="dialog"]');
  const button = (name) => [...(dialog()?.querySelectorAll('button') ?? [])].find((b) => b.textContent.trim() === name);
  const out = { percents: [] };
  let settings = null;
  for (let i = 0; i < 600 && !settings; i++) {
    await sleep(50);
    settings = [...document.querySelectorAll('.nav-button')].find((b) => b.textContent.trim() === 'Settings');
  }
  out.openedByItself = !!dialog();
  settings?.click();
  let check = null;
  for (let i = 0; i < 200 && !check; i++) {
    await sleep(50);
    check = [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Check for updates');
  }
  check?.click();
  for (let i = 0; i < 600 && !button('Update & restart'); i++) await sleep(50);
  out.heading = dialog()?.querySelector('#update-dialog-title')?.textContent ?? null;
  out.versions = dialog()?.querySelector('.body-md')?.textContent ?? null;
  const start = button('Update & restart');
  if (start) {
    start.click();
    for (let i = 0; i < 1200; i++) {
      await sleep(25);
      const bar = dialog()?.querySelector('[role="progressbar"]');
      const p = bar ? Number(bar.getAttribute('aria-valuenow')) : null;
      if (p !== null && !out.percents.includes(p)) out.percents.push(p);
      const message = dialog()?.querySelector('[data-testid="update-message"]');
      if (message && button('Update & restart')) { out.message = message.textContent; break; }
    }
  }
  unlisten();
  out.events = events;
  return JSON.stringify(out);
)JS";

// Answers that come back long after their message, failures and successes interleaved with quick ones, in two
// rounds: each held install outlasts the idle time after which WebKit replaces its own script context. The
// Features screen sends nothing by itself, so nothing else keeps that context in use meanwhile.
constexpr const char* kLateReplies = R"JS(
  const ipc = window.__LIRVEX_IPC__;
  const settle = (p) => p.then((v) => ({ ok: v }), (e) => ({ err: e }));
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const out = { rounds: [] };
  let features = null;
  for (let i = 0; i < 600 && !features; i++) {
    await sleep(50);
    features = [...document.querySelectorAll('.nav-button')].find((b) => b.textContent.trim() === 'Features');
  }
  features?.click();
  out.features = !!features;
  for (let round = 0; round < 2; round++) {
    const calls = [];
    for (let i = 0; i < 3; i++) {
      const checked = await ipc.invoke('plugin:updater|check', {});
      calls.push(settle(ipc.invoke('plugin:updater|download_and_install', { rid: checked.rid })));
      calls.push(settle(ipc.invoke('get_app_version', {})));
      calls.push(settle(ipc.invoke('Get_app_version', {})));
    }
    out.rounds.push(await Promise.all(calls));
  }
  return JSON.stringify(out);
)JS";

// The same journey after the update restarted the application: the page is fresh and no dialog is open.
constexpr const char* kUpdateRestarted = R"JS(
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  for (let i = 0; i < 600 && !document.querySelector('.nav-button, .onboarding-body'); i++) await sleep(50);
  return JSON.stringify({ restarted: true, dialog: !!document.querySelector('[role="dialog"]') });
)JS";

// The account journey; `addFile` is set in front of it. Each step's answer is reported, the journey stops at
// nothing so that the report shows every step.
constexpr const char* kAccount = R"JS(
  const ipc = window.__LIRVEX_IPC__;
  const out = {};
  const settle = (p) => p.then((v) => ({ ok: v }), (e) => ({ err: e }));
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const signedIn = new Promise((resolve) => {
    ipc.listen('desktop-auth-complete', (p) => resolve({ ok: p }));
    ipc.listen('desktop-auth-error', (p) => resolve({ err: p }));
  });
  // The onboarding's step marker ("Step n of m"), where the front end shows one.
  const step = () => document.querySelector('.step-bars')?.getAttribute('aria-label') ?? null;
  for (let i = 0; i < 100 && step() === null; i++) await sleep(50);
  out.stepBefore = step();
  out.before = await settle(ipc.invoke('get_session', {}));
  out.login = await settle(ipc.invoke('start_login', {}));
  out.auth = await Promise.race([signedIn, sleep(60000).then(() => ({ err: 'no sign-in event' }))]);
  for (let i = 0; i < 100 && step() === out.stepBefore; i++) await sleep(50);
  out.stepAfter = step();
  out.session = await settle(ipc.invoke('get_session', {}));
  out.vault = await settle(ipc.invoke('pick_vault_folder', {}));
  out.added = await settle(ipc.invoke('add_paths_to_vault', { paths: [addFile] }));
  for (let i = 0; i < 600; i++) {
    const files = await settle(ipc.invoke('list_files', {}));
    out.files = files.ok ? files.ok.map((f) => ({ name: f.name, status: f.status })) : files;
    if (files.ok && files.ok.length && files.ok.every((f) => f.status === 'indexed')) break;
    await sleep(100);
  }
  out.search = await settle(ipc.invoke('search_vault', { query: 'lantern', mode: 'keyword', topK: 5 }));
  if (out.search.ok) out.search = { ok: out.search.ok.map((h) => h.file_name) };
  out.integrations = await settle(ipc.invoke('get_integration_status', {}));
  out.imported = await settle(ipc.invoke('import_staged_package', { packageId: '0123456789abcdef0123456789abcdef' }));
  return JSON.stringify(out);
)JS";

constexpr const char* kRestart = R"JS(
  const ipc = window.__LIRVEX_IPC__;
  const out = {};
  const settle = (p) => p.then((v) => ({ ok: v }), (e) => ({ err: e }));
  out.session = await settle(ipc.invoke('get_session', {}));
  out.vaultPath = await settle(ipc.invoke('get_vault_path', {}));
  out.logout = await settle(ipc.invoke('logout', {}));
  out.after = await settle(ipc.invoke('get_session', {}));
  out.vaultAfter = await settle(ipc.invoke('get_vault_path', {}));
  return JSON.stringify(out);
)JS";


// Long work while the page calls its commands: the picture behind `fileId`'s note is read again by a helper
// that never answers, and a large watch folder is walked and queued since the start. Every command the page
// sends meanwhile is timed from the page's side; `startedAt` is when the process started (ms since the epoch).
constexpr const char* kResponsive = R"JS(
  const ipc = window.__LIRVEX_IPC__;
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const settle = (p) => p.then((v) => ({ ok: v }), (e) => ({ err: e }));
  const out = { slowest: {}, calls: 0, shownAfterMs: Math.round(performance.timeOrigin - startedAt) };
  const timed = async (name, args) => {
    const t = performance.now();
    const answer = await settle(ipc.invoke(name, args));
    const ms = Math.round(performance.now() - t);
    out.slowest[name] = Math.max(out.slowest[name] ?? 0, ms);
    out.calls++;
    return answer;
  };
  // Both are work, answered when it is done; only the commands that read are timed, from the start.
  let reindexed = null;
  settle(ipc.invoke('reindex_file', { fileId })).then((a) => { reindexed = a; });
  const errors = settle(ipc.invoke('reindex_errors', {}));
  for (let round = 0; round < 30; round++) {
    for (const name of ['get_app_version', 'get_session', 'list_files', 'list_watch_folders', 'get_vault_path',
                        'get_indexer_status', 'get_desktop_onboarding_done', 'get_mcp_install_status']) {
      await timed(name, {});
    }
    await sleep(100);
  }
  out.reindexStillRunning = reindexed === null;
  out.errors = await errors;
  return JSON.stringify(out);
)JS";

// The screens journey clicks through the page's own controls the way a person would. It runs in stages; after
// each one the probe saves a picture of the window, so each stage ends on the screen it is named after. The
// helpers below come in front of every stage; `window.__e2e` carries what the stages saw.
constexpr const char* kScreensHelpers = R"JS(
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const seen = (window.__e2e ??= {});
  const buttons = () => [...document.querySelectorAll('button')];
  const byText = (text) => buttons().find((b) => b.textContent.trim() === text && !b.disabled);
  const startsWith = (text) => buttons().find((b) => b.textContent.trim().startsWith(text) && !b.disabled);
  const until = async (fn, tries = 600) => {
    for (let i = 0; i < tries; i++) { const v = fn(); if (v) return v; await sleep(50); }
    return null;
  };
  const heading = () => document.querySelector('h2.headline-sm')?.textContent?.trim() ?? null;
  const nav = async (label) => {
    const b = await until(() => [...document.querySelectorAll('.nav-button')].find((n) => n.textContent.trim() === label));
    if (!b) return false;
    b.click();
    return !!(await until(() => document.querySelector('.page-header, h1')?.textContent?.includes(label)));
  };
)JS";

struct Stage {
  const char* shot;
  const char* script;
};

// Sign in through the onboarding's button, answer its questions and pick the vault; ends on the features step.
constexpr const char* kOnboarding = R"JS(
  seen.onboarding = { steps: [] };
  const login = await until(() => byText('Log in / Sign up'), 400);
  seen.onboarding.loginButton = !!login;
  if (login) login.click();
  for (let round = 0; round < 40; round++) {
    const step = await until(() => {
      const h = heading();
      return h && h !== 'Sign in or create an account' ? h : null;
    }, 1200);
    if (!step) break;
    if (seen.onboarding.steps.at(-1) !== step) seen.onboarding.steps.push(step);
    if (step === 'Choose features') break;
    if (step === 'Choose vault folder') {
      byText('Choose folder')?.click();
      await until(() => heading() !== step);
      continue;
    }
    const option = document.querySelector('.onboarding-option');
    if (option && !document.querySelector('.onboarding-option.selected')) option.click();
    const go = await until(() => byText('Continue'));
    if (!go) break;
    go.click();
    await until(() => heading() !== step);
  }
  return JSON.stringify(seen.onboarding);
)JS";

// Leave the onboarding, then add a watch folder in Settings (the picker answers through the test hook).
constexpr const char* kSettings = R"JS(
  const out = (seen.settings = {});
  byText('Continue')?.click();
  out.main = !!(await until(() => document.querySelector('.nav-button')));
  out.opened = await nav('Settings');
  const add = await until(() => byText('Add watch folder'));
  out.addButton = add?.textContent.trim() ?? null;
  add?.click();
  await until(() => document.querySelector('[data-testid="watch-folder"]'));
  out.watchFolders = [...document.querySelectorAll('[data-testid="watch-folder"] span')].map((e) => e.textContent);
  return JSON.stringify(out);
)JS";

// A backup from Settings: it starts and shows its progress (the service holds the upload, so it stays running)...
constexpr const char* kBackup = R"JS(
  const out = (seen.backup = { percents: [], messages: [] });
  const start = await until(() => byText('Upload local → cloud'));
  out.startButton = !!start;
  start?.scrollIntoView({ block: 'center' });
  start?.click();
  seen.watchBackup = () => {
    const box = document.querySelector('[data-testid="cloud-progress"]');
    if (!box) return;
    const p = Number(box.querySelector('[role="progressbar"]')?.getAttribute('aria-valuenow'));
    if (!out.percents.includes(p)) out.percents.push(p);
    const m = box.querySelector('.cloud-progress-line span')?.textContent?.trim();
    if (m && !out.messages.includes(m)) out.messages.push(m);
  };
  // Waits for the upload itself, past the progress the page shows before the first answer.
  await until(() => { seen.watchBackup(); return out.messages.some((m) => m.startsWith('Uploading')); });
  return JSON.stringify(out);
)JS";

// ...then Cancel is pressed while it runs and the outcome is shown.
constexpr const char* kBackupCancel = R"JS(
  const out = seen.backup;
  const cancel = await until(() => { seen.watchBackup(); return document.querySelector('[data-testid="cloud-progress"]') && byText('Cancel'); });
  out.cancelButton = !!cancel;
  cancel?.click();
  await until(() => { seen.watchBackup(); return document.querySelector('[data-testid="cloud-result"]'); }, 1200);
  out.result = document.querySelector('[data-testid="cloud-result"]')?.textContent ?? null;
  document.querySelector('[data-testid="cloud-result"]')?.scrollIntoView({ block: 'center' });
  return JSON.stringify(out);
)JS";

// Install a feature from Features; its progress is watched, then the list's state or the error is read.
constexpr const char* kFeatures = R"JS(
  const out = (seen.features = { percents: [] });
  out.opened = await nav('Features');
  const install = await until(() => byText('Install'), 200);
  out.installButton = !!install;
  const row = install?.closest('[data-testid="feature-row"]');
  out.feature = row?.querySelector('.feature-title span')?.textContent ?? null;
  // A failing install may come and go between two polls; an observer sees every change.
  let busy = false;
  const look = () => {
    const bar = row?.querySelector('[role="progressbar"]');
    const p = bar ? Number(bar.getAttribute('aria-valuenow')) : null;
    if (p !== null && !out.percents.includes(p)) out.percents.push(p);
    if (row?.textContent.includes('Installing')) busy = out.sawInstalling = true;
    else busy = false;
  };
  const observer = new MutationObserver(look);
  observer.observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
  install?.click();
  await until(() => out.sawInstalling && !busy, 6000);
  observer.disconnect();
  // A failure stands at its own row.
  out.error = row?.querySelector('[role="alert"]')?.textContent ?? null;
  out.installed = row ? row.textContent.includes('Installed') : false;
  return JSON.stringify(out);
)JS";

// Write the Claude Desktop client configuration from Connections.
constexpr const char* kConnections = R"JS(
  const out = (seen.connections = {});
  out.opened = await nav('Connections');
  const connect = await until(() => startsWith('Connect to Claude Desktop'));
  out.connectButton = !!connect;
  connect?.click();
  await until(() => document.body.textContent.includes('Configured') || !!document.querySelector('.error-text'));
  await until(() => startsWith('Connect to Claude Desktop'));
  out.message = [...document.querySelectorAll('p')].find((p) => p.textContent.includes('claude_desktop_config.json'))
    ?.textContent ?? null;
  out.configured = [...document.querySelectorAll('.choice-button')]
    .filter((b) => b.textContent.includes('Configured')).map((b) => b.querySelector('.choice-label')?.textContent);
  return JSON.stringify(seen);
)JS";

constexpr Stage kScreens[] = {
    {"onboarding", kOnboarding}, {"settings", kSettings},       {"backup", kBackup},
    {"backup-cancelled", kBackupCancel}, {"features", kFeatures}, {"connections", kConnections},
};

// The account-switch journey ("switch"): another account signs in while a backup of the first runs, and the
// stand-in service holds that backup's answer until the window has called it as the other account. Accounts
// come from the service's sign-in page in turn (A, B, A, B, A); `seen.switch` carries every step's answer and
// every backup progress event, each with the step it came in.
constexpr const char* kSwitchHelpers = R"JS(
  const ipc = window.__LIRVEX_IPC__;
  const settle = (p) => p.then((v) => ({ ok: v }), (e) => ({ err: e }));
  const out = (seen.switch ??= { steps: {}, events: [], began: Date.now() });
  // Milliseconds since the journey began, so that a slow step shows where its time went.
  const at = () => Date.now() - out.began;
  if (!seen.switchListening) {
    seen.switchListening = true;
    ipc.listen('cloud-sync-progress',
               (p) => out.events.push({ step: out.step, phase: p.phase, message: p.message, at: at() }));
    ipc.listen('desktop-auth-complete', (p) => { seen.signedIn = { ok: p }; });
    ipc.listen('desktop-auth-error', (p) => { seen.signedIn = { err: p }; });
  }
  const onHome = () =>
    !!document.querySelector('.nav-button') && document.querySelector('main h1')?.textContent === 'Home';
  // A sign-in through the browser road: `start` opens it (start_login or a button), the event ends it. With
  // `home`, the page's own answer to the event (it reads the session again, then shows Home) is waited out too,
  // so that it cannot undo the next step's navigation; the page is taken off Home first so that the move shows.
  const signIn = async (start, home = false) => {
    seen.signedIn = null;
    const from = at();
    if (home && onHome()) await nav('Settings');
    const started = await start();
    const done = await until(() => seen.signedIn, 1200);
    const settled = home ? !!(await until(onHome, 1200)) : undefined;
    return { started, done: done ?? { err: 'no sign-in event' }, session: await settle(ipc.invoke('get_session', {})),
             settled, from, to: at() };
  };
  const progressLine = () =>
    document.querySelector('[data-testid="cloud-progress"] .cloud-progress-line span')?.textContent?.trim() ?? '';
  // A backup started with Settings' button, until the progress line starts with `line` or its result shows (a
  // new result line: the last run's stays until the page takes the click); a backup still ending from before is
  // waited out. Answers the result, else the progress line.
  const backup = async (line) => {
    for (let i = 0; i < 50; i++) {
      await nav('Settings');
      const start = await until(() => byText('Upload local → cloud'));
      if (!start) return null;
      const before = document.querySelector('[data-testid="cloud-result"]');
      const fresh = () => {
        const box = document.querySelector('[data-testid="cloud-result"]');
        return box && box !== before ? box.textContent : null;
      };
      start.scrollIntoView({ block: 'center' });
      start.click();
      await until(() => (line && progressLine().startsWith(line)) || fresh(), 1200);
      const answer = fresh();
      if (!answer?.startsWith('Cloud sync is already running')) return answer ?? progressLine();
      await sleep(100);
    }
    return null;
  };
)JS";

// A signs in through the onboarding and picks the vault (the folder picker answers it), ends on the main window
// once every file of the vault is indexed.
constexpr const char* kSwitchReady = R"JS(
  out.step = 'ready';
  byText('Continue')?.click();
  out.steps.main = !!(await until(() => document.querySelector('.nav-button')));
  out.steps.sessionA = await settle(ipc.invoke('get_session', {}));
  for (let i = 0; i < 1200; i++) {
    const files = await settle(ipc.invoke('list_files', {}));
    out.steps.files = files.ok ? files.ok.map((f) => f.status) : files;
    if (files.ok && files.ok.length >= 14 && files.ok.every((f) => f.status === 'indexed')) break;
    await sleep(100);
  }
  return JSON.stringify(out.steps);
)JS";

// A backup from Settings; while the service holds its manifest push, B signs in without A signing out. Then the
// window calls the service as B (its integrations), which lets the held answer go.
constexpr const char* kSwitchWithoutSignOut = R"JS(
  out.step = 'without-sign-out';
  const steps = (out.steps.withoutSignOut = {});
  steps.running = await backup('Uploading searchable text');
  steps.signIn = await signIn(() => settle(ipc.invoke('start_login', {})));
  steps.integrations = await settle(ipc.invoke('get_integration_status', {}));
  return JSON.stringify(steps);
)JS";

// A signs in again and starts a backup; while the service holds its first original's upload start, A signs out
// in Settings and B signs in through the onboarding's button; the window then calls the service as B.
constexpr const char* kSwitchAfterSignOut = R"JS(
  out.step = 'after-sign-out';
  const steps = (out.steps.afterSignOut = {});
  steps.signInA = await signIn(() => settle(ipc.invoke('start_login', {})), true);
  steps.main = !!(await until(() => document.querySelector('.nav-button')));
  steps.running = await backup('Uploading original files');
  const signOut = await until(() => byText('Sign out'));
  steps.signOut = !!signOut;
  steps.signOutAt = at();
  signOut?.click();
  const login = await until(() => byText('Log in / Sign up'), 400);
  steps.signIn = await signIn(async () => { login?.click(); return !!login; });
  steps.integrations = await settle(ipc.invoke('get_integration_status', {}));
  return JSON.stringify(steps);
)JS";

// A signs in again (B does not sign out) and backs up from Settings until everything is sent.
constexpr const char* kSwitchBack = R"JS(
  out.step = 'back';
  const steps = (out.steps.back = {});
  steps.signIn = await signIn(() => settle(ipc.invoke('start_login', {})), true);
  steps.main = !!(await until(() => document.querySelector('.nav-button')));
  steps.results = [await backup(null), await backup(null)];
  return JSON.stringify(seen.switch);
)JS";

constexpr Stage kSwitch[] = {
    {"switch-onboarding", kOnboarding},       {"switch-ready", kSwitchReady},
    {"switch-without-sign-out", kSwitchWithoutSignOut}, {"switch-after-sign-out", kSwitchAfterSignOut},
    {"switch-back", kSwitchBack},
};

// The keyboard journey ("keyboard"): real key presses reach the window through GTK between its steps, as a
// keyboard would send them, so what the web view does with focus (it blurs a button that becomes disabled; a
// Tab it does not take moves GTK's focus out of it) is part of what is tested. `seen` carries what each step
// saw; the last step reports it. Needs a release offered by the update service.
constexpr const char* kKeyboardHelpers = R"JS(
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const seen = (window.__kb ??= {});
  const until = async (fn, tries = 600) => {
    for (let i = 0; i < tries; i++) { const v = fn(); if (v) return v; await sleep(50); }
    return null;
  };
  const frames = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  const dialog = () => document.querySelector('[role="dialog"]');
  const button = (root, name) => [...(root?.querySelectorAll('button') ?? [])].find((b) => b.textContent.trim() === name);
  const where = () => {
    const el = document.activeElement;
    return { inDialog: !!dialog()?.contains(el), onCard: !!el?.classList.contains('modal-card'),
             active: el === document.body ? 'body' : (el?.textContent?.trim() || el?.tagName) };
  };
  const nav = async (label) => {
    const b = await until(() => [...document.querySelectorAll('.nav-button')].find((n) => n.textContent.trim() === label));
    b?.click();
    return !!(await until(() => document.querySelector('main h1')?.textContent?.includes(label)));
  };
)JS";

// Settings' check opens the dialog for the offered release; focus is put on "Update & restart" for the key.
constexpr const char* kKeyboardOpen = R"JS(
  await nav('Settings');
  (await until(() => [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Check for updates')))?.click();
  const start = await until(() => button(dialog(), 'Update & restart'));
  start?.focus();
  seen.start = !!start && document.activeElement === start;
  return true;
)JS";

// After Enter on it: the run ends with its message; focus is still in the dialog.
constexpr const char* kKeyboardAfterRun = R"JS(
  await until(() => dialog()?.querySelector('[data-testid="update-message"]') && button(dialog(), 'Update & restart'), 1200);
  seen.message = dialog()?.querySelector('[data-testid="update-message"]')?.textContent ?? null;
  seen.afterRun = where();
  return true;
)JS";

constexpr const char* kKeyboardAfterTab = R"JS(
  await frames();
  (seen.afterTabs ??= []).push(where());
  return true;
)JS";

constexpr const char* kKeyboardAfterEscape = R"JS(
  await until(() => !dialog(), 100);
  seen.closedByEscape = !dialog();
  return true;
)JS";

// Features: two installs, the second queued; the screen is left at once and opened again: the installs are
// still shown, and when they end a failure stands at its own row.
constexpr const char* kKeyboardFeatures = R"JS(
  const out = (seen.features = {});
  out.opened = await nav('Features');
  await until(() => document.querySelector('[data-testid="feature-row"]'));
  const rows = [...document.querySelectorAll('[data-testid="feature-row"]')].filter((r) => button(r, 'Install'));
  const names = rows.slice(0, 2).map((r) => r.querySelector('.feature-title span')?.textContent);
  const row = (name) => [...document.querySelectorAll('[data-testid="feature-row"]')].find((r) => r.querySelector('.feature-title span')?.textContent === name);
  const state = (name) => row(name)?.dataset.install ?? (row(name)?.textContent.includes('Ready') ? 'ready' : 'idle');
  out.names = names;
  for (const name of names) button(row(name), 'Install')?.click();
  await frames();
  out.before = names.map(state);
  out.left = await nav('Home');
  out.back = await nav('Features');
  await until(() => row(names[0]));
  out.returned = names.map(state);
  // the first install ends; the second may run on (nothing here waits for it)
  await until(() => !['running', 'queued'].includes(state(names[0])), 2400);
  out.after = names.map(state);
  out.rowAlert = row(names[0])?.querySelector('[role="alert"]')?.textContent ?? null;
  out.alertsOutsideRows = [...document.querySelectorAll('main [role="alert"]')].filter((a) => !a.closest('[data-testid="feature-row"]')).length;
  return JSON.stringify(seen);
)JS";

// One step of the keyboard journey: a script to run, or a key to press.
struct KeyboardStep {
  const char* script;
  guint key;
  bool shift;
};

constexpr KeyboardStep kKeyboard[] = {
    {kKeyboardOpen, 0, false},       {nullptr, GDK_KEY_Return, false},   {kKeyboardAfterRun, 0, false},
    {nullptr, GDK_KEY_Tab, false},   {kKeyboardAfterTab, 0, false},      {nullptr, GDK_KEY_Tab, false},
    {kKeyboardAfterTab, 0, false},   {nullptr, GDK_KEY_ISO_Left_Tab, true}, {kKeyboardAfterTab, 0, false},
    {nullptr, GDK_KEY_Escape, false}, {kKeyboardAfterEscape, 0, false}, {kKeyboardFeatures, 0, false},
};

// A key pressed and released on the window, as the keyboard sends it: GTK gives it to the focused widget and,
// when the web view does not take it, moves focus on.
void press_key(WebKitWebView* view, guint keyval, bool shift) {
  GdkWindow* window = gtk_widget_get_window(gtk_widget_get_toplevel(GTK_WIDGET(view)));
  GdkDisplay* display = gdk_window_get_display(window);
  GdkKeymapKey* keys = nullptr;
  gint count = 0;
  gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys, &count);
  for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
    GdkEvent* event = gdk_event_new(type);
    event->key.window = GDK_WINDOW(g_object_ref(window));
    event->key.send_event = TRUE;
    event->key.time = GDK_CURRENT_TIME;
    event->key.keyval = keyval;
    event->key.state = shift ? GDK_SHIFT_MASK : 0;
    if (count > 0) {
      event->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
      event->key.group = static_cast<guint8>(keys[0].group);
    }
    gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(display)));
    gtk_main_do_event(event);
    gdk_event_free(event);
  }
  g_free(keys);
}

struct KeyboardRun {
  WebKitWebView* view;
  size_t next = 0;
  // Whether the web view still held GTK's focus after each script step (a Tab it let go moves focus out).
  std::vector<bool> view_focus;
};

void keyboard_step(KeyboardRun* run);

void keyboard_script_done(GObject* source, GAsyncResult* result, gpointer data) {
  auto* run = static_cast<KeyboardRun*>(data);
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (!value) {
    std::fprintf(stderr, "[e2e] probe failed: %s at keyboard step %zu\n", error ? error->message : "?", run->next);
    if (error) g_error_free(error);
    delete run;
    return;
  }
  run->view_focus.push_back(gtk_widget_is_focus(GTK_WIDGET(run->view)));
  ++run->next;
  if (run->next == std::size(kKeyboard)) {
    gchar* text = jsc_value_to_string(value);
    util::Json seen;
    if (!util::json_parse(text, seen)) seen = util::Json::object();
    seen["viewFocus"] = run->view_focus;
    std::fprintf(stderr, "[e2e] probe %s\n", util::json_dump(seen).c_str());
    g_free(text);
    g_object_unref(value);
    delete run;
    return;
  }
  g_object_unref(value);
  keyboard_step(run);
}

void keyboard_step(KeyboardRun* run) {
  const KeyboardStep& step = kKeyboard[run->next];
  if (!step.script) {
    press_key(run->view, step.key, step.shift);
    ++run->next;
    keyboard_step(run);
    return;
  }
  const std::string script = std::string(kKeyboardHelpers) + step.script;
  webkit_web_view_call_async_javascript_function(run->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                 keyboard_script_done, run);
}

// Answers the pickers and questions of the account journey without a person.
class ProbeDialogs : public platform::Dialogs {
 public:
  // `folders` is ':'-separated; each pick answers the next one, the last one again once they run out.
  ProbeDialogs(std::shared_ptr<platform::Dialogs> real, const std::string& folders) : real_(std::move(real)) {
    for (size_t start = 0;;) {
      const size_t end = folders.find(':', start);
      folders_.emplace_back(folders.substr(start, end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  std::optional<std::filesystem::path> pick_folder(const std::string&, const std::filesystem::path&) override {
    const auto& folder = folders_[std::min(picked_, folders_.size() - 1)];
    ++picked_;
    return folder;
  }
  std::vector<std::filesystem::path> pick_files(const std::string& title,
                                                const std::vector<platform::FileFilter>& filters) override {
    return real_->pick_files(title, filters);
  }
  bool confirm(const std::string&, const std::string&) override { return true; }

 private:
  std::shared_ptr<platform::Dialogs> real_;
  std::vector<std::filesystem::path> folders_;
  size_t picked_ = 0;
};

struct Probe {
  platform::DesktopWindow* window;
  WebKitWebView* view;
};

void report_done(GObject* source, GAsyncResult* result, gpointer data) {
  auto* probe = static_cast<Probe*>(data);
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (value) {
    gchar* text = jsc_value_to_string(value);
    std::fprintf(stderr, "[e2e] probe %s\n", text);
    g_free(text);
    g_object_unref(value);
  } else {
    std::fprintf(stderr, "[e2e] probe failed: %s\n", error ? error->message : "?");
    if (error) g_error_free(error);
  }
  delete probe;
}

void subscribed(GObject* source, GAsyncResult* result, gpointer data) {
  auto* probe = static_cast<Probe*>(data);
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
  if (value) g_object_unref(value);
  probe->window->emit("lirvex-e2e-ping", R"({"text":"quote \" backslash \\ </script> ${x}","n":1})");
  webkit_web_view_call_async_javascript_function(probe->view, kReport, -1, nullptr, nullptr, nullptr,
                                                 nullptr, report_done, probe);
}


// Runs the screens stages one after another, saving a picture of the window after each into LIRVEX_E2E_SHOTS.
struct ScreensRun {
  WebKitWebView* view;
  std::string shots;
  const Stage* stages;
  size_t count;
  std::string helpers;
  size_t next = 0;
  std::string last;
};

void run_stage(ScreensRun* run);

void shot_saved(GObject* source, GAsyncResult* result, gpointer data) {
  auto* run = static_cast<ScreensRun*>(data);
  GError* error = nullptr;
  cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
  const std::string path = run->shots + "/" + run->stages[run->next].shot + ".png";
  if (surface) {
    if (cairo_surface_write_to_png(surface, path.c_str()) != CAIRO_STATUS_SUCCESS)
      std::fprintf(stderr, "[e2e] shot failed: %s\n", path.c_str());
    cairo_surface_destroy(surface);
  } else {
    std::fprintf(stderr, "[e2e] shot failed: %s\n", error ? error->message : "?");
    if (error) g_error_free(error);
  }
  ++run->next;
  run_stage(run);
}

void stage_done(GObject* source, GAsyncResult* result, gpointer data) {
  auto* run = static_cast<ScreensRun*>(data);
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (!value) {
    std::fprintf(stderr, "[e2e] probe failed: %s in %s\n", error ? error->message : "?", run->stages[run->next].shot);
    if (error) g_error_free(error);
    delete run;
    return;
  }
  gchar* text = jsc_value_to_string(value);
  run->last = text;
  std::fprintf(stderr, "[e2e] stage %s %s\n", run->stages[run->next].shot, text);
  g_free(text);
  g_object_unref(value);
  webkit_web_view_get_snapshot(run->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                               shot_saved, run);
}

void run_stage(ScreensRun* run) {
  if (run->next == run->count) {
    std::fprintf(stderr, "[e2e] probe %s\n", run->last.c_str());
    delete run;
    return;
  }
  const std::string script = run->helpers + run->stages[run->next].script;
  webkit_web_view_call_async_javascript_function(run->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                 stage_done, run);
}

}  // namespace

// LIRVEX_E2E_PROBE picks the journey: "account" (sign-in through the browser, vault folder, a file added and
// found, integrations; LIRVEX_E2E_PICK_FOLDER answers the folder picker, LIRVEX_E2E_ADD_FILE is the file),
// "restart" (the restored session, then sign-out), "screens" (the screens driven through their own controls,
// pictures into LIRVEX_E2E_SHOTS; the folder picker answers LIRVEX_E2E_PICK_FOLDER's folders in turn), "update" (the
// update dialog run against the service; after the update's restart the second run reports that it restarted),
// "late-replies" (answers that arrive long after their messages), "switch" (another account signs in while a
// backup runs; the folder picker answers LIRVEX_E2E_PICK_FOLDER), "responsive" (the page's commands timed while
// the file LIRVEX_E2E_FILE_ID is extracted again and a large folder is walked), anything else the bridge probe.
int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  const char* mode = std::getenv("LIRVEX_E2E_PROBE");
  const std::string journey = mode ? mode : "";
  app::DesktopHooks hooks;
  const char* folder = std::getenv("LIRVEX_E2E_PICK_FOLDER");
  if (folder && *folder) {
    hooks.wrap_dialogs = [path = std::string(folder)](std::shared_ptr<platform::Dialogs> real) {
      return std::shared_ptr<platform::Dialogs>(std::make_shared<ProbeDialogs>(std::move(real), path));
    };
  }
  if (journey == "screens" || journey == "switch") {
    const char* shots = std::getenv("LIRVEX_E2E_SHOTS");
    const bool screens = journey == "screens";
    hooks.window_created = [dir = std::string(shots ? shots : "."), screens](platform::DesktopWindow& window) {
      window.on_first_load([&window, dir, screens] {
        auto* view = static_cast<WebKitWebView*>(window.native_web_view());
        run_stage(screens ? new ScreensRun{view, dir, kScreens, std::size(kScreens), kScreensHelpers, 0, {}}
                          : new ScreensRun{view, dir, kSwitch, std::size(kSwitch),
                                           std::string(kScreensHelpers) + kSwitchHelpers, 0, {}});
      });
    };
  } else if (journey == "late-replies") {
    hooks.window_created = [](platform::DesktopWindow& window) {
      window.on_first_load([&window] {
        auto* probe = new Probe{&window, static_cast<WebKitWebView*>(window.native_web_view())};
        webkit_web_view_call_async_javascript_function(probe->view, kLateReplies, -1, nullptr, nullptr, nullptr,
                                                       nullptr, report_done, probe);
      });
    };
  } else if (journey == "account" || journey == "restart" || journey == "update" || journey == "responsive") {
    const char* add = std::getenv("LIRVEX_E2E_ADD_FILE");
    const char* file_id = std::getenv("LIRVEX_E2E_FILE_ID");
    const auto started =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
    // A restart runs this program again with the same environment; the mark set here tells the two apart.
    const bool restarted = std::getenv("LIRVEX_E2E_RESTARTED") != nullptr;
    if (journey == "update") setenv("LIRVEX_E2E_RESTARTED", "1", 1);
    std::string script =
        journey == "restart"      ? std::string(kRestart)
        : journey == "update"     ? std::string(restarted ? kUpdateRestarted : kUpdateRun)
        : journey == "responsive" ? "const fileId = " + util::json_quote(file_id ? file_id : "") +
                                        ";\nconst startedAt = " + std::to_string(started.count()) + ";\n" + kResponsive
                                  : "const addFile = " + util::json_quote(add ? add : "") + ";\n" + kAccount;
    hooks.window_created = [script](platform::DesktopWindow& window) {
      window.on_first_load([&window, script] {
        auto* probe = new Probe{&window, static_cast<WebKitWebView*>(window.native_web_view())};
        webkit_web_view_call_async_javascript_function(probe->view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                                       nullptr, report_done, probe);
      });
    };
  } else if (journey == "keyboard") {
    hooks.window_created = [](platform::DesktopWindow& window) {
      window.on_first_load([&window] {
        auto* view = static_cast<WebKitWebView*>(window.native_web_view());
        // Where a click into the page would put it.
        gtk_widget_grab_focus(GTK_WIDGET(view));
        keyboard_step(new KeyboardRun{view, 0, {}});
      });
    };
  } else {
    hooks.window_created = [](platform::DesktopWindow& window) {
      window.on_first_load([&window] {
        auto* probe = new Probe{&window, static_cast<WebKitWebView*>(window.native_web_view())};
        webkit_web_view_call_async_javascript_function(probe->view, kSubscribe, -1, nullptr, nullptr, nullptr,
                                                       nullptr, subscribed, probe);
      });
    };
  }
  return app::run_desktop(argc, argv, std::move(hooks));
}
