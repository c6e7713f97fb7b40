#include "platform/linux/packagekit_installer.h"

#include <gio/gio.h>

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
constexpr guint kExitNeedUntrusted = 8;
constexpr guint kInfoInstalled = 1;
constexpr guint kErrorNotAuthorized = 48;

InstallResult outcome(InstallOutcome o, std::string message = {}) { return {o, std::move(message)}; }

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
  int last_percent = -1;
  std::vector<Package> packages;
  std::optional<std::pair<guint, std::string>> error;
  std::optional<guint> exit;
  bool vanished = false;
  int subscriptions = 0;  // alive until their destroy notifications ran
};

void on_transaction_signal(GDBusConnection*, const gchar*, const gchar*, const gchar* interface, const gchar* member,
                           GVariant* parameters, gpointer data) {
  auto* state = static_cast<TransactionState*>(data);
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
    guint percent = 0;
    // 101 means "not known"; each value is relayed once.
    if (g_variant_lookup(changed, "Percentage", "u", &percent) && percent <= 100 &&
        static_cast<int>(percent) != state->last_percent) {
      state->last_percent = static_cast<int>(percent);
      if (state->progress && *state->progress) (*state->progress)(static_cast<int>(percent));
    }
    g_variant_unref(changed);
  }
}

void on_subscription_gone(gpointer data) { --static_cast<TransactionState*>(data)->subscriptions; }

// One installer call: a bus connection whose signals arrive on a main context of this call's own.
class Session {
 public:
  explicit Session(const std::string& address) : context_(g_main_context_new()) {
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
  // collects what it reports. Fills `failure` unless it finished successfully.
  TransactionState run(const char* method, GVariant* parameters, const InstallProgress* progress,
                       std::optional<InstallResult>& failure) {
    TransactionState state;
    state.progress = progress;
    g_variant_ref_sink(parameters);
    failure = run_into(state, method, parameters);
    g_variant_unref(parameters);
    return state;
  }

 private:
  std::optional<InstallResult> run_into(TransactionState& state, const char* method, GVariant* parameters) {
    if (!bus_) return outcome(InstallOutcome::not_available, connect_error_);
    GError* error = nullptr;
    GVariant* created = g_dbus_connection_call_sync(bus_, kService, kManagerPath, kService, "CreateTransaction",
                                                    nullptr, G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, -1,
                                                    nullptr, &error);
    if (!created) return outcome(InstallOutcome::not_available, take_message(error));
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

    std::optional<InstallResult> failure = call_and_wait(state, path, method, parameters);

    g_dbus_connection_signal_unsubscribe(bus_, transaction_signals);
    g_dbus_connection_signal_unsubscribe(bus_, owner_signals);
    while (state.subscriptions > 0) g_main_context_iteration(context_, TRUE);
    return failure;
  }

  std::optional<InstallResult> call_and_wait(TransactionState& state, const std::string& path, const char* method,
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
      const std::string name = remote ? remote : "";
      g_free(remote);
      const bool refused = name.find("RefusedByPolicy") != std::string::npos ||
                           name.find("NotAuthorized") != std::string::npos ||
                           name.find("AccessDenied") != std::string::npos;
      return outcome(refused ? InstallOutcome::declined : InstallOutcome::failed, take_message(error));
    }
    g_variant_unref(reply);

    while (!state.exit && !state.vanished) g_main_context_iteration(context_, TRUE);
    if (!state.exit) return outcome(InstallOutcome::failed, "The package manager stopped before it finished.");
    if (state.error && state.error->first == kErrorNotAuthorized)
      return outcome(InstallOutcome::declined, state.error->second);
    if (*state.exit == kExitSuccess) return std::nullopt;
    if (state.error) return outcome(InstallOutcome::failed, state.error->second);
    return outcome(InstallOutcome::failed,
                   "The package manager ended the transaction without success (exit code " +
                       std::to_string(*state.exit) + ").");
  }

  GMainContext* context_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  bool private_bus_ = false;
  std::string connect_error_;
};

std::vector<const gchar*> string_array(const std::vector<std::string>& items) {
  std::vector<const gchar*> out;
  for (const auto& s : items) out.push_back(s.c_str());
  out.push_back(nullptr);
  return out;
}

}  // namespace

PackageKitInstaller::PackageKitInstaller(std::string bus_address) : bus_address_(std::move(bus_address)) {}

InstallResult PackageKitInstaller::install_packages(const std::vector<std::string>& names,
                                                    const InstallProgress& progress) {
  if (names.empty()) return outcome(InstallOutcome::installed);
  Session session(bus_address_);
  std::optional<InstallResult> failure;
  const auto name_list = string_array(names);
  TransactionState resolved =
      session.run("Resolve", g_variant_new("(t^as)", kFilterNewest | kFilterArch, name_list.data()), nullptr, failure);
  if (failure) return *failure;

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
    return outcome(InstallOutcome::failed, "The package manager does not know the package " + list + ".");
  }
  if (ids.empty()) return outcome(InstallOutcome::installed);

  const auto id_list = string_array(ids);
  session.run("InstallPackages", g_variant_new("(t^as)", kOnlyTrusted, id_list.data()), &progress, failure);
  return failure ? *failure : outcome(InstallOutcome::installed);
}

InstallResult PackageKitInstaller::install_files(const std::vector<std::filesystem::path>& files,
                                                 const InstallProgress& progress) {
  if (files.empty()) return outcome(InstallOutcome::installed);
  std::vector<std::string> paths;
  for (const auto& f : files) paths.push_back(std::filesystem::absolute(f).string());
  const auto path_list = string_array(paths);
  Session session(bus_address_);
  std::optional<InstallResult> failure;
  TransactionState trusted =
      session.run("InstallFiles", g_variant_new("(t^as)", kOnlyTrusted, path_list.data()), &progress, failure);
  // A file from outside the archive is "untrusted" to the package manager: asked again without the flag, the
  // daemon uses its stricter authorization for it.
  if (failure && trusted.exit == kExitNeedUntrusted)
    session.run("InstallFiles", g_variant_new("(t^as)", guint64{0}, path_list.data()), &progress, failure);
  return failure ? *failure : outcome(InstallOutcome::installed);
}

}  // namespace platform::linux_packagekit
