#include "platform/linux/packagekit_installer.h"

#include "platform/linux/packagekit_progress.h"

#include <gio/gio.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

namespace platform::linux_packagekit {

namespace {

constexpr const char* kService = "org.freedesktop.PackageKit";
constexpr const char* kManagerPath = "/org/freedesktop/PackageKit";
constexpr const char* kTransaction = "org.freedesktop.PackageKit.Transaction";

// PackageKit's enumerations; filters and transaction flags are bit fields indexed by the enumeration.
constexpr guint64 kFilterNewest = guint64{1} << 16;
constexpr guint64 kFilterArch = guint64{1} << 18;
constexpr guint64 kOnlyTrusted = guint64{1} << 1;
constexpr guint kExitSuccess = 1;
constexpr guint kExitCancelled = 3;
constexpr guint kExitCancelledPriority = 9;
constexpr guint kInfoInstalled = 1;

using util::ErrorKind;

InstallResult failure(std::string message, ErrorKind kind) { return util::err(std::move(message), kind); }

// What each of PackageKit's error codes means for the caller.
ErrorKind kind_of_error(guint code) {
  switch (code) {
    case 2:   // no network
    case 10:  // a package could not be downloaded
    case 37:  // a repository is not available
    case 43:  // no more mirrors to try
    case 64:  // sources could not be fetched
      return ErrorKind::network;
    case 8:   // no such package
    case 13:  // dependencies cannot be resolved
    case 18:  // no package lists
      return ErrorKind::invalid_input;
    case 26:  // the package manager's lock is held
    case 67:  // a lock is required
      return ErrorKind::busy;
    case 17:  // cancelled
    case 65:  // cancelled for a more important transaction
      return ErrorKind::cancelled;
    case 46: return ErrorKind::full_disk;
    case 48: return ErrorKind::refused;  // not authorized
    case 30:  // bad signature
    case 31:  // missing signature
    case 38:  // not a package file
    case 40:  // corrupt package
      return ErrorKind::damaged;
    default: return ErrorKind::other;
  }
}

// A D-Bus error answered to a call: refusals by policy, and no daemon at all, by their registered names.
ErrorKind kind_of_call_error(const std::string& name) {
  static constexpr const char* kRefusals[] = {
      "org.freedesktop.PackageKit.Transaction.RefusedByPolicy",
      "org.freedesktop.PackageKit.Transaction.NotAuthorized",
      "org.freedesktop.DBus.Error.AccessDenied",
      "org.freedesktop.DBus.Error.AuthFailed",
  };
  for (const char* refusal : kRefusals)
    if (name == refusal) return ErrorKind::refused;
  if (name == "org.freedesktop.DBus.Error.ServiceUnknown" || name == "org.freedesktop.DBus.Error.NameHasNoOwner")
    return ErrorKind::not_found;
  return ErrorKind::other;
}

std::string take_message(GError* error) {
  if (!error) return {};
  if (g_dbus_error_is_remote_error(error)) g_dbus_error_strip_remote_error(error);
  std::string text = error->message ? error->message : "";
  g_error_free(error);
  return text;
}

struct Package {
  guint info = 0;
  std::string id;  // "name;version;arch;repository"
};

std::string package_name(const std::string& id) { return id.substr(0, id.find(';')); }

// What one transaction reported until it finished (or its daemon went away).
struct TransactionState {
  const InstallProgress* progress = nullptr;
  ProgressBar* bar = nullptr;
  std::vector<Package> packages;
  std::optional<std::pair<guint, std::string>> error;
  std::optional<guint> exit;
  bool vanished = false;
  int subscriptions = 0;  // alive until their destroy notifications ran
  std::chrono::steady_clock::time_point last_heard = std::chrono::steady_clock::now();
};

void on_transaction_signal(GDBusConnection*, const gchar*, const gchar*, const gchar* interface, const gchar* member,
                           GVariant* parameters, gpointer data) {
  auto* state = static_cast<TransactionState*>(data);
  state->last_heard = std::chrono::steady_clock::now();
  const std::string name = member;
  if (g_str_equal(interface, "org.freedesktop.DBus") && name == "NameOwnerChanged") {
    const gchar *service = nullptr, *old_owner = nullptr, *new_owner = nullptr;
    g_variant_get(parameters, "(&s&s&s)", &service, &old_owner, &new_owner);
    if (g_str_equal(service, kService) && new_owner[0] == '\0') state->vanished = true;
  } else if (name == "Package" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uss)"))) {
    guint info = 0;
    const gchar *id = nullptr, *summary = nullptr;
    g_variant_get(parameters, "(u&s&s)", &info, &id, &summary);
    state->packages.push_back({info, id});
  } else if (name == "Packages" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(a(uss))"))) {
    GVariantIter* iter = nullptr;
    g_variant_get(parameters, "(a(uss))", &iter);
    guint info = 0;
    const gchar *id = nullptr, *summary = nullptr;
    while (g_variant_iter_next(iter, "(u&s&s)", &info, &id, &summary)) state->packages.push_back({info, id});
    g_variant_iter_free(iter);
  } else if (name == "ErrorCode" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
    guint code = 0;
    const gchar* details = nullptr;
    g_variant_get(parameters, "(u&s)", &code, &details);
    if (!state->error) state->error = std::make_pair(code, std::string(details));
  } else if (name == "Finished" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
    guint exit = 0, runtime = 0;
    g_variant_get(parameters, "(uu)", &exit, &runtime);
    state->exit = exit;
  } else if (name == "PropertiesChanged" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sa{sv}as)"))) {
    GVariant* changed = g_variant_get_child_value(parameters, 1);
    guint status = 0, percent = 0;
    auto relay = [state](std::optional<InstallStep> step) {
      if (step && state->progress && *state->progress) (*state->progress)(*step);
    };
    // The status first: a percentage that comes with it belongs to the new part.
    if (state->bar && g_variant_lookup(changed, "Status", "u", &status)) relay(state->bar->status(status));
    if (state->bar && g_variant_lookup(changed, "Percentage", "u", &percent)) relay(state->bar->percentage(percent));
    g_variant_unref(changed);
  }
}

void on_subscription_gone(gpointer data) { --static_cast<TransactionState*>(data)->subscriptions; }

// One installer call: a bus connection whose signals arrive on a main context of this call's own.
class Session {
 public:
  Session(const std::string& address, std::chrono::milliseconds quiet_limit)
      : context_(g_main_context_new()), quiet_limit_(quiet_limit) {
    g_main_context_push_thread_default(context_);
    GError* error = nullptr;
    if (address.empty()) {
      bus_ = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    } else {
      bus_ = g_dbus_connection_new_for_address_sync(
          address.c_str(),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &error);
      private_bus_ = true;
    }
    if (!bus_) connect_error_ = take_message(error);
  }
  ~Session() {
    if (bus_) {
      if (private_bus_) g_dbus_connection_close_sync(bus_, nullptr, nullptr);
      g_object_unref(bus_);
    }
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Runs one transaction with the role method and its parameters (a floating variant, consumed) and
  // collects what it reports; `result` is its failure, if any. The bar follows it when one is given.
  TransactionState run(const char* method, GVariant* parameters, ProgressBar* bar, InstallResult& result) {
    TransactionState state;
    state.progress = progress_;
    state.bar = bar;
    g_variant_ref_sink(parameters);
    result = run_into(state, method, parameters);
    g_variant_unref(parameters);
    return state;
  }

  void set_progress(const InstallProgress* progress) { progress_ = progress; }

 private:
  InstallResult run_into(TransactionState& state, const char* method, GVariant* parameters) {
    if (!bus_) return failure(connect_error_, ErrorKind::not_found);
    GError* error = nullptr;
    GVariant* created = g_dbus_connection_call_sync(bus_, kService, kManagerPath, kService, "CreateTransaction",
                                                    nullptr, G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, -1,
                                                    nullptr, &error);
    if (!created) return failure(take_message(error), ErrorKind::not_found);
    const gchar* path_text = nullptr;
    g_variant_get(created, "(&o)", &path_text);
    const std::string path = path_text;
    g_variant_unref(created);

    // Subscribed before the role method is called, so nothing it reports is missed.
    state.subscriptions = 2;
    const guint transaction_signals =
        g_dbus_connection_signal_subscribe(bus_, kService, nullptr, nullptr, path.c_str(), nullptr,
                                           G_DBUS_SIGNAL_FLAGS_NONE, on_transaction_signal, &state,
                                           on_subscription_gone);
    const guint owner_signals = g_dbus_connection_signal_subscribe(
        bus_, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus", kService,
        G_DBUS_SIGNAL_FLAGS_NONE, on_transaction_signal, &state, on_subscription_gone);

    InstallResult result = call_and_wait(state, path, method, parameters);

    g_dbus_connection_signal_unsubscribe(bus_, transaction_signals);
    g_dbus_connection_signal_unsubscribe(bus_, owner_signals);
    while (state.subscriptions > 0) g_main_context_iteration(context_, TRUE);
    return result;
  }

  InstallResult call_and_wait(TransactionState& state, const std::string& path, const char* method,
                              GVariant* parameters) {
    // The desktop's agent may ask the user; the hints let the daemon do so.
    const gchar* hints[] = {"interactive=true", "background=false", nullptr};
    GError* error = nullptr;
    if (GVariant* r = g_dbus_connection_call_sync(bus_, kService, path.c_str(), kTransaction, "SetHints",
                                                  g_variant_new("(^as)", hints), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                                                  nullptr, &error))
      g_variant_unref(r);
    else
      g_clear_error(&error);  // an older daemon without hints still installs

    GVariant* reply = g_dbus_connection_call_sync(bus_, kService, path.c_str(), kTransaction, method, parameters,
                                                  nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (!reply) {
      gchar* remote = g_dbus_error_get_remote_error(error);
      const ErrorKind kind = kind_of_call_error(remote ? remote : "");
      g_free(remote);
      return failure(take_message(error), kind);
    }
    g_variant_unref(reply);

    state.last_heard = std::chrono::steady_clock::now();
    while (!state.exit && !state.vanished) {
      if (!wait_for_news(state)) return cancel(path);
    }
    if (!state.exit) return failure("The package manager stopped before it finished.", ErrorKind::other);
    if (*state.exit == kExitSuccess) return {};
    if (state.error) return failure(state.error->second, kind_of_error(state.error->first));
    if (*state.exit == kExitCancelled || *state.exit == kExitCancelledPriority)
      return failure("The transaction was cancelled.", ErrorKind::cancelled);
    return failure("The package manager ended the transaction without success (exit code " +
                       std::to_string(*state.exit) + ").",
                   ErrorKind::other);
  }

  // One turn of the context, bounded by what is left of the quiet limit; false once the limit has passed.
  bool wait_for_news(const TransactionState& state) {
    using namespace std::chrono;
    const auto left = ceil<milliseconds>(state.last_heard + quiet_limit_ - steady_clock::now());
    if (left.count() <= 0) return false;
    GSource* timer = g_timeout_source_new(static_cast<guint>(std::min<int64_t>(left.count(), G_MAXUINT)));
    g_source_set_callback(timer, [](gpointer) { return G_SOURCE_REMOVE; }, nullptr, nullptr);
    g_source_attach(timer, context_);
    g_main_context_iteration(context_, TRUE);
    g_source_destroy(timer);
    g_source_unref(timer);
    return true;
  }

  // Asks the daemon to drop the transaction (best effort: it may be the one that stopped answering).
  InstallResult cancel(const std::string& path) {
    GError* error = nullptr;
    if (GVariant* r = g_dbus_connection_call_sync(bus_, kService, path.c_str(), kTransaction, "Cancel", nullptr,
                                                  nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error))
      g_variant_unref(r);
    else
      g_clear_error(&error);
    const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(quiet_limit_).count();
    return failure("The package manager reported nothing for " +
                       (minutes > 0 ? std::to_string(minutes) + " minutes"
                                    : std::to_string(quiet_limit_.count()) + " milliseconds") +
                       " (an unanswered password prompt?), so the install was cancelled.",
                   ErrorKind::timed_out);
  }

  const InstallProgress* progress_ = nullptr;
  GMainContext* context_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  bool private_bus_ = false;
  std::string connect_error_;
  std::chrono::milliseconds quiet_limit_;
};

std::vector<const gchar*> string_array(const std::vector<std::string>& items) {
  std::vector<const gchar*> out;
  for (const auto& s : items) out.push_back(s.c_str());
  out.push_back(nullptr);
  return out;
}

}  // namespace

PackageKitInstaller::PackageKitInstaller(std::string bus_address, std::chrono::milliseconds quiet_limit)
    : bus_address_(std::move(bus_address)), quiet_limit_(quiet_limit) {}

namespace {

// Lists that are missing or out of date make packages unknown or their downloads fail: worth one refresh.
bool lists_may_be_stale(const InstallResult& r) {
  return r.error_kind() == ErrorKind::invalid_input || r.error_kind() == ErrorKind::network;
}

void report(const InstallProgress& progress, std::optional<InstallStep> step) {
  if (step && progress) progress(*step);
}

// Brings the package lists up to date; needs no password for the active user.
InstallResult refresh_lists(Session& session, ProgressBar& bar) {
  InstallResult result;
  session.run("RefreshCache", g_variant_new("(b)", FALSE), &bar, result);
  return result;
}

// The archive's ids of the packages not installed yet; an error of kind not_found names the unknown ones.
util::Result<std::vector<std::string>> resolve(Session& session, ProgressBar& bar,
                                               const std::vector<std::string>& names) {
  InstallResult result;
  const auto name_list = string_array(names);
  TransactionState resolved =
      session.run("Resolve", g_variant_new("(t^as)", kFilterNewest | kFilterArch, name_list.data()), &bar, result);
  if (!result) return std::move(result).take_error();
  std::vector<std::string> ids, unknown;
  for (const auto& name : names) {
    bool installed = false;
    std::string candidate;
    for (const auto& p : resolved.packages) {
      if (package_name(p.id) != name) continue;
      if (p.info == kInfoInstalled) installed = true;
      else if (candidate.empty()) candidate = p.id;
    }
    if (installed) continue;
    if (candidate.empty()) unknown.push_back(name);
    else ids.push_back(candidate);
  }
  if (!unknown.empty()) {
    std::string list;
    for (const auto& n : unknown) list += (list.empty() ? "" : ", ") + n;
    return util::err("The package manager does not know the package " + list + ".", ErrorKind::invalid_input);
  }
  return ids;
}

}  // namespace

InstallResult PackageKitInstaller::install_packages(const std::vector<std::string>& names,
                                                    const InstallProgress& progress) {
  if (names.empty()) return {};
  Session session(bus_address_, quiet_limit_);
  session.set_progress(&progress);
  ProgressBar bar;
  InstallResult result;
  bool refreshed = false;
  for (;;) {
    auto ids = resolve(session, bar, names);
    if (ids && ids->empty()) {
      report(progress, bar.done());
      return {};
    }
    if (ids) {
      const auto id_list = string_array(*ids);
      session.run("InstallPackages", g_variant_new("(t^as)", kOnlyTrusted, id_list.data()), &bar, result);
    } else {
      result = util::err(ids.error(), ids.error_kind());
    }
    if (result) {
      report(progress, bar.done());
      return {};
    }
    // Missing or stale package lists: refreshed once, then everything is asked again.
    if (refreshed || !lists_may_be_stale(result)) return result;
    refreshed = true;
    if (InstallResult r = refresh_lists(session, bar); !r) return result;
  }
}

InstallResult PackageKitInstaller::install_files(const std::vector<std::filesystem::path>& files,
                                                 const InstallProgress& progress) {
  if (files.empty()) return {};
  std::vector<std::string> paths;
  for (const auto& f : files) paths.push_back(std::filesystem::absolute(f).string());
  const auto path_list = string_array(paths);
  Session session(bus_address_, quiet_limit_);
  session.set_progress(&progress);
  ProgressBar bar;
  InstallResult result;
  // One call without "only trusted": the daemon never trusts a file from outside its archive, and the caller has
  // checked its signature already. Asking with the flag first only earns the user a second password prompt.
  session.run("InstallFiles", g_variant_new("(t^as)", guint64{0}, path_list.data()), &bar, result);
  // Dependencies the package lists do not know yet: refreshed once, then installed again.
  if (!result && lists_may_be_stale(result)) {
    if (InstallResult r = refresh_lists(session, bar); r)
      session.run("InstallFiles", g_variant_new("(t^as)", guint64{0}, path_list.data()), &bar, result);
  }
  if (result) report(progress, bar.done());
  return result;
}

}  // namespace platform::linux_packagekit
