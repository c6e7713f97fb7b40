// The desktop start: loads the desktop module, builds the application context on a thread with an 8 MiB
// stack, then runs the single-instance application whose first command line sets everything up and whose
// later ones (second launches) bring the window forward and pass on "lirvex:" links.
#include "app/desktop.h"

#include "app/deep_links.h"
#include "app/dispatcher.h"
#include "app/ipc.h"
#include "app/setup.h"
#include "app/work_folders.h"
#include "auth/supabase.h"
#include "commands/updater.h"
#include "config/context.h"
#include "config/embedded.h"
#include "indexer/text_embedding/embedder.h"
#include "runtime/runtime.h"
#include "tray/tray.h"
#include "util/json.h"
#include "util/log.h"
#include "util/path_text.h"
#include "util/private_module.h"
#include "util/process.h"

#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <system_error>

namespace app {

namespace {

// Ends the process at once: no static destructors run under threads that are still working. Running helpers
// die with the process; what they started themselves is ended here.
[[noreturn]] void end_process(int status) {
  util::process::end_running_helpers();
  std::fflush(nullptr);
  _exit(status);
}

struct Desktop {
  platform::DesktopShell* shell = nullptr;
  DesktopHooks hooks;
  config::AppContext context;
  std::vector<std::string> argv;
  std::filesystem::path executable;  // as installed when this process started
  std::shared_ptr<indexer::embedder::Embedder> embedder;
  commands::AppHandle app;
  std::unique_ptr<Dispatcher> dispatcher;
  std::unique_ptr<IpcHandler> ipc;
  std::shared_ptr<platform::DesktopWindow> window;
  std::unique_ptr<platform::TrayHost> tray;
};

platform::DesktopShell* load_desktop_module() {
  const std::filesystem::path file = desktop_module_path();
  auto entry = util::private_module_entry(platform::kDesktopModuleFile, platform::kDesktopModuleEntry,
                                         util::ModuleSearch::BesideExecutable);
  if (!entry) {
    util::log::write("app", "the desktop module " + util::path_to_text(file) + " could not be loaded: " + entry.error());
    end_process(101);
  }
  return static_cast<platform::DesktopShell*>(const_cast<void*>(*entry));
}

// Builds the context on its own thread with an 8 MiB stack and waits for it.
std::optional<config::AppContext> build_context_on_big_stack() {
  struct Job {
    std::optional<util::Result<config::AppContext>> result;
    bool threw = false;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void* arg) -> void* {
        auto* j = static_cast<Job*>(arg);
        try {
          auto table = config::embedded_asset_table();
          if (table) j->result = config::build_context(std::move(*table));
          else j->result = std::move(table).take_error();
        } catch (...) {
          j->threw = true;
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    util::log::write("app", "unable to create thread with 8MiB stack");
    end_process(101);
  }
  pthread_join(thread, nullptr);
  if (job.threw || !job.result || !job.result->ok()) {
    const bool said = job.result && !job.result->ok();
    util::log::write("app", "the generated application context failed during creation" +
                                (said ? ": " + job.result->error() : std::string()));
    end_process(101);
  }
  return std::move(*job.result).value();
}

// By path, not through /proc/self/exe: after an update that link names the replaced file, the old version.
// Returns only when the new process could not be started.
util::Status restart_process(const std::filesystem::path& executable, const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::fflush(nullptr);
  execv(executable.c_str(), args.data());
  const std::string why = std::strerror(errno);
  util::log::write("app", "restart failed: " + why);
  return util::err("The update is installed, but Lirvex could not restart itself (" + why +
                   "). Quit Lirvex and open it again to use the new version.");
}

std::string link_scheme(const config::AppContext& context) {
  return context.deep_link_schemes().empty() ? config::kDeepLinkScheme : context.deep_link_schemes().front();
}

platform::WindowSetup window_setup(const config::AppContext& context) {
  platform::WindowSetup setup;
  setup.label = config::kMainWindow;
  setup.title = "Lirvex";
  std::string page = "index.html";
  if (const config::WindowConfig* w = context.window(config::kMainWindow)) {
    setup.title = w->title;
    setup.width = w->width;
    setup.height = w->height;
    setup.min_width = w->min_width;
    setup.min_height = w->min_height;
    page = w->url;
  }
  setup.icon_png = context.default_window_icon.png;
  setup.start_address = std::string(config::kPageOrigin) + "/" + page;
  setup.bridge_js = config::embedded::bridge_js();
  setup.asset = [&context](std::string_view path) -> util::Result<platform::PageAsset> {
    auto found = config::lookup_asset(context.assets, path);
    if (!found.ok()) return std::move(found).take_error();
    platform::PageAsset asset{std::move(found->body), std::move(found->content_type), {}};
    if (config::is_html(found->path)) asset.csp = context.page_csp(found->path);
    return asset;
  };
  return setup;
}

// The first command line: the plugins in their order, then the window and the set-up.
void start(Desktop& d, const std::vector<std::string>& args) {
  std::vector<std::string> launch_urls = deep_links_in_args(args, link_scheme(d.context));

  d.app.runtime = std::make_shared<runtime::Runtime>();
  // Plugins, in order: single instance (the shell's application), dialogs, opener, shell, key-value store (none
  // of its commands is used), deep links, process control, updater.
  d.app.dialogs = d.shell->make_dialogs([&d] { return d.window.get(); });
  if (d.hooks.wrap_dialogs) d.app.dialogs = d.hooks.wrap_dialogs(std::move(d.app.dialogs));
  auto opener = d.shell->make_opener();
  d.app.opener = opener;
  d.app.credentials = d.shell->make_credential_store();
  d.app.packages = d.shell->make_package_installer();
  d.app.updater = commands::Updater::from_plugins(d.context.plugins, d.context.version,
                                                   auth::supabase::api_base_from_env().value_or(""),
                                                   d.context.package.package_name);
  ShellHost shell;
  shell.launch_urls = launch_urls;
  shell.exit = [](int status) { end_process(status); };
  shell.restart = [&d] { return restart_process(d.executable, d.argv); };

  d.dispatcher = std::make_unique<Dispatcher>(d.app);
  d.ipc = std::make_unique<IpcHandler>(d.app, *d.dispatcher, d.context, shell);
  platform::WindowSetup window = window_setup(d.context);
  window.opener = opener;
  window.on_message = [&d](std::string_view message, std::string_view page, std::string_view label,
                           std::function<void(std::string)> reply) {
    d.ipc->handle(message, page, label, std::move(reply));
  };
  d.window = d.shell->make_window(std::move(window));
  d.app.main_window = d.window;
  d.app.events = d.window;

  if (auto status = setup_state(d.app, d.embedder); !status.ok()) {
    util::log::write("app", "set-up failed: " + status.error());
    end_process(1);
  }
  // What transcriptions and downloads of earlier runs left behind when their process ended in the middle.
  d.app.runtime->spawn_blocking([] {
    std::error_code ec;
    const std::filesystem::path temp = std::filesystem::temp_directory_path(ec);
    if (!ec) remove_abandoned_work_folders(temp);
  });
  d.tray = d.shell->make_tray(d.context.identifier);
  tray::start_tray(*d.tray, d.app, d.context.default_window_icon.png, [] { end_process(0); });
  route_deep_links(d.app, launch_urls);
  d.window->on_close_request([] { end_process(0); });
  if (d.hooks.window_created) d.hooks.window_created(*d.window);
  d.window->load();
}

// A second launch: bring the window forward, then hand its links on as the deep-link event does.
void later_launch(Desktop& d, const std::vector<std::string>& args) {
  d.app.bring_main_window_forward();
  std::vector<std::string> urls = deep_links_in_args(args, link_scheme(d.context));
  if (!urls.empty()) route_new_url_payload(d.app, util::json_dump(util::Json(urls)));
}

}  // namespace

std::filesystem::path desktop_module_path() { return util::executable_dir() / platform::kDesktopModuleFile; }

int run_desktop(int argc, char** argv, DesktopHooks hooks) {
  auto* d = new Desktop();  // lives until the process ends
  d->shell = load_desktop_module();
  d->embedder = indexer::embedder::Embedder::create();
  d->hooks = std::move(hooks);
  d->argv.assign(argv, argv + argc);
  std::error_code ec;
  d->executable = std::filesystem::read_symlink("/proc/self/exe", ec);
  d->context = *build_context_on_big_stack();
  d->shell->mark_main_thread();
  platform::LaunchCallbacks launches;
  launches.first = [d](const std::vector<std::string>& args) { start(*d, args); };
  launches.later = [d](const std::vector<std::string>& args) { later_launch(*d, args); };
  int status = d->shell->run(d->context.identifier, argc, argv, std::move(launches));
  // Reached by a second launch after its command line went to the running instance, or if the loop ends.
  end_process(status);
}

}  // namespace app
