// The desktop start: builds the application context on a thread with an 8 MiB stack, then runs the single-
// instance GTK application whose first command line sets everything up and whose later ones (second launches)
// bring the window forward and pass on "lirvex:" links.
#include "app/desktop.h"
#include "app/dispatcher.h"
#include "app/ipc.h"
#include "app/setup.h"
#include "auth/supabase.h"
#include "commands/updater.h"
#include "config/context.h"
#include "platform/linux/e2e_probe.h"
#include "platform/linux/gio_opener.h"
#include "platform/linux/gtk_dialogs.h"
#include "platform/linux/indicator_tray.h"
#include "platform/linux/secret_credential_store.h"
#include "platform/linux/main_thread.h"
#include "platform/linux/web_window.h"
#include "tray/tray.h"
#include "util/json.h"

#include <gtk/gtk.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>

namespace app {

namespace {

// Ends the process at once: no static destructors run under threads that are still working.
[[noreturn]] void end_process(int status) {
  std::fflush(nullptr);
  _exit(status);
}

struct Desktop {
  config::AppContext context;
  std::vector<std::string> argv;
  commands::AppHandle app;
  std::unique_ptr<Dispatcher> dispatcher;
  std::unique_ptr<IpcHandler> ipc;
  std::shared_ptr<platform::gtk::WebWindow> window;
  std::unique_ptr<platform::gtk::IndicatorTray> tray;
  bool started = false;
};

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
          j->result = config::build_context(config::embedded_asset_table());
        } catch (...) {
          j->threw = true;
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "[app] unable to create thread with 8MiB stack\n");
    end_process(101);
  }
  pthread_join(thread, nullptr);
  if (job.threw || !job.result || !job.result->ok()) {
    std::fprintf(stderr, "[app] the generated application context failed during creation%s%s\n",
                 job.result && !job.result->ok() ? ": " : "",
                 job.result && !job.result->ok() ? job.result->error().c_str() : "");
    end_process(101);
  }
  return std::move(*job.result).value();
}

void restart_process(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::fflush(nullptr);
  execv("/proc/self/exe", args.data());
  std::fprintf(stderr, "[app] restart failed\n");
}

std::vector<std::string> arguments(GApplicationCommandLine* command_line) {
  gint argc = 0;
  gchar** argv = g_application_command_line_get_arguments(command_line, &argc);
  std::vector<std::string> out(argv, argv + argc);
  g_strfreev(argv);
  return out;
}

// The first command line: the plugins in their order, then the window and the set-up.
void start(Desktop& d, GtkApplication* application, const std::vector<std::string>& args) {
  std::string scheme = d.context.deep_link_schemes().empty() ? config::kDeepLinkScheme
                                                             : d.context.deep_link_schemes().front();
  std::vector<std::string> launch_urls = deep_links_in_args(args, scheme);

  d.app.runtime = std::make_shared<runtime::Runtime>();
  // Plugins, in order: single instance (this GtkApplication), dialogs, opener, shell, key-value store (none of
  // its commands is used), deep links, process control, updater.
  d.app.dialogs = platform::gtk::e2e_dialogs(std::make_shared<platform::gtk::GtkDialogs>(
      [&d]() -> GtkWindow* { return d.window ? d.window->gtk_window() : nullptr; }));
  auto opener = std::make_shared<platform::gtk::GioOpener>();
  d.app.opener = opener;
  d.app.credentials = std::make_shared<platform::linux_secret::SecretCredentialStore>();
  d.app.updater = commands::Updater::from_plugins(d.context.plugins, d.context.version,
                                                   auth::supabase::api_base_from_env());
  ShellHost shell;
  shell.launch_urls = launch_urls;
  shell.exit = [](int status) { end_process(status); };
  shell.restart = [&d] { restart_process(d.argv); };

  d.dispatcher = std::make_unique<Dispatcher>(d.app);
  d.ipc = std::make_unique<IpcHandler>(d.app, *d.dispatcher, d.context, shell);
  d.window = std::make_shared<platform::gtk::WebWindow>(application, d.context, opener);
  d.window->set_ipc(d.ipc.get());
  d.app.main_window = d.window;
  d.app.events = d.window;

  if (auto status = setup_state(d.app); !status.ok()) {
    std::fprintf(stderr, "[app] set-up failed: %s\n", status.error().c_str());
    end_process(1);
  }
  d.tray = std::make_unique<platform::gtk::IndicatorTray>(d.context.identifier,
                                                          std::filesystem::path(g_get_user_cache_dir()) / "lirvex");
  tray::start_tray(*d.tray, d.app, d.context.default_window_icon.png, [] { end_process(0); });
  route_deep_links(d.app, launch_urls);
  d.window->on_close_request([] { end_process(0); });
  platform::gtk::attach_e2e_probe(*d.window);
  d.window->load();
}

int on_command_line(GApplication* application, GApplicationCommandLine* command_line, gpointer data) {
  auto& d = *static_cast<Desktop*>(data);
  std::vector<std::string> args = arguments(command_line);
  if (!d.started) {
    d.started = true;
    start(d, GTK_APPLICATION(application), args);
    return 0;
  }
  // A second launch: bring the window forward, then hand its links on as the deep-link event does.
  d.app.bring_main_window_forward();
  std::string scheme = d.context.deep_link_schemes().empty() ? config::kDeepLinkScheme
                                                             : d.context.deep_link_schemes().front();
  std::vector<std::string> urls = deep_links_in_args(args, scheme);
  if (!urls.empty()) route_new_url_payload(d.app, util::json_dump(util::Json(urls)));
  return 0;
}

}  // namespace

int run_desktop(int argc, char** argv) {
  auto* d = new Desktop();  // lives until the process ends
  d->argv.assign(argv, argv + argc);
  d->context = *build_context_on_big_stack();
  platform::gtk::mark_main_thread();

  GtkApplication* application =
      gtk_application_new(d->context.identifier.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
  g_signal_connect(application, "command-line", G_CALLBACK(on_command_line), d);
  int status = g_application_run(G_APPLICATION(application), argc, argv);
  // Reached by a second launch after its command line went to the running instance, or if the loop ends.
  end_process(status);
}

}  // namespace app
