// The desktop application with a probe: once the page has loaded, the window runs a fixed script in the page
// that calls commands through the bridge exactly as the front end does (receiving one event in the bridge
// journey), and writes what it saw as one "[e2e] ..." line on standard error. Built for the desktop end-to-end
// test only.
#include "app/desktop.h"

#include <webkit2/webkit2.h>

#include "util/json.h"

#include <csignal>
#include <memory>
#include <cstdio>
#include <cstdlib>
#include <string>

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

// The update dialog, opened by itself for a release the service announces: start the update and watch it run.
constexpr const char* kUpdateRun = R"JS(
  const events = [];
  const unlisten = window.__LIRVEX_IPC__.listen('lirvex-updater-progress', (p) => events.push(p.event));
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const dialog = () => document.querySelector('[role="dialog"]');
  const button = (name) => [...(dialog()?.querySelectorAll('button') ?? [])].find((b) => b.textContent.trim() === name);
  const out = { percents: [] };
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

// Answers the pickers and questions of the account journey without a person.
class ProbeDialogs : public platform::Dialogs {
 public:
  ProbeDialogs(std::shared_ptr<platform::Dialogs> real, std::string folder)
      : real_(std::move(real)), folder_(std::move(folder)) {}
  std::optional<std::filesystem::path> pick_folder(const std::string&) override { return folder_; }
  std::vector<std::filesystem::path> pick_files(const std::string& title,
                                                const std::vector<platform::FileFilter>& filters) override {
    return real_->pick_files(title, filters);
  }
  bool confirm(const std::string&, const std::string&) override { return true; }

 private:
  std::shared_ptr<platform::Dialogs> real_;
  std::filesystem::path folder_;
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

}  // namespace

// LIRVEX_E2E_PROBE picks the journey: "account" (sign-in through the browser, vault folder, a file added and
// found, integrations; LIRVEX_E2E_PICK_FOLDER answers the folder picker, LIRVEX_E2E_ADD_FILE is the file),
// "restart" (the restored session, then sign-out), "update" (the update dialog run against the service),
// anything else the bridge probe.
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
  if (journey == "account" || journey == "restart" || journey == "update") {
    const char* add = std::getenv("LIRVEX_E2E_ADD_FILE");
    std::string script = journey == "restart"  ? std::string(kRestart)
                         : journey == "update" ? std::string(kUpdateRun)
                                               : "const addFile = " + util::json_quote(add ? add : "") + ";\n" + kAccount;
    hooks.window_created = [script](platform::DesktopWindow& window) {
      window.on_first_load([&window, script] {
        auto* probe = new Probe{&window, static_cast<WebKitWebView*>(window.native_web_view())};
        webkit_web_view_call_async_javascript_function(probe->view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                                       nullptr, report_done, probe);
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
