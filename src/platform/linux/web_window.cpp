#include "platform/linux/web_window.h"

#include "config/page_origin.h"
#include "platform/linux/main_thread.h"
#include "platform/linux/page_reply.h"
#include "util/json.h"
#include "util/log.h"
#include "util/path_text.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>

namespace platform::gtk {

namespace {

constexpr const char* kHandlerName = "lirvex";
constexpr const char* kDragDropEvent = "lirvex-drag-drop";

// ---------------------------------------------------------------- assets over the page scheme

void fail_request(WebKitURISchemeRequest* request, const std::string& message) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, message.c_str());
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

// The page scheme is registered once per process, but windows come and go: assets come from the newest window.
WebWindow*& scheme_window() {
  static WebWindow* window = nullptr;
  return window;
}

void serve_asset(WebKitURISchemeRequest* request, gpointer) {
  WebWindow* self = scheme_window();
  if (!self) return fail_request(request, "no window");
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (!config::is_page_origin(uri ? uri : "")) return fail_request(request, "unknown host");
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto found = self->setup().asset(path ? path : "/");
  if (!found.ok()) return fail_request(request, found.error());
  auto asset = std::move(found).value();

  GBytes* bytes = g_bytes_new(asset.body.data(), asset.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset.body.size()));
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response, asset.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", asset.content_type.c_str());
  if (!asset.csp.empty()) soup_message_headers_append(headers, "Content-Security-Policy", asset.csp.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// ---------------------------------------------------------------- page messages

// What a dropped answer tells the page, in the handler's own answer shape.
constexpr const char* kDroppedAnswer = R"({"error":"The command ended without an answer.","ok":false})";

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  WebKitScriptMessageReply* held = webkit_script_message_reply_ref(reply);
  // WebKit reads a reply value inside its own shared JavaScript context, which it replaces after some idle
  // seconds; a value made in any other context (the message's, kept past that, or one of ours) is read across
  // two JavaScript machines and may crash. The error-message reply carries text and no value, so every answer
  // travels as that text and the bridge reads the answer from it.
  auto answer = make_page_reply([held](std::optional<std::string> text) {
    webkit_script_message_reply_return_error_message(held, text ? text->c_str() : kDroppedAnswer);
    webkit_script_message_reply_unref(held);
  });
  // The sender is the page the web view shows now; the bridge exists only on the page origin's top frame,
  // and navigation never leaves that origin, so no other page can be talking.
  const char* page = webkit_web_view_get_uri(self->web_view());
  // Anything but a string is no command message; the handler answers an empty text as malformed.
  gchar* message = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
  self->message_handler()(message ? message : "", page ? page : "", self->setup().label, std::move(answer));
  g_free(message);
  return TRUE;
}

// ---------------------------------------------------------------- navigation

bool is_external_web_link(const std::string& uri) {
  return uri.rfind("https://", 0) == 0 || uri.rfind("http://", 0) == 0 || uri.rfind("mailto:", 0) == 0;
}

struct FollowedLink {
  std::shared_ptr<platform::Opener> opener;
  std::string uri;
};

// On GIO's worker threads: the xdg-open fallback waits for the program it starts.
void open_followed_link(std::shared_ptr<platform::Opener> opener, std::string uri) {
  GTask* task = g_task_new(nullptr, nullptr, nullptr, nullptr);
  g_task_set_task_data(task, new FollowedLink{std::move(opener), std::move(uri)},
                       [](gpointer data) { delete static_cast<FollowedLink*>(data); });
  g_task_run_in_thread(task, [](GTask* running, gpointer, gpointer data, GCancellable*) {
    auto* link = static_cast<FollowedLink*>(data);
    // Nobody waits for this answer, so a failure is only heard of in the log.
    util::log::write_if_failed("window", "a followed link could not be opened in the browser",
                               link->opener->open_url(link->uri));
    g_task_return_boolean(running, TRUE);
  });
  g_object_unref(task);
}
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  std::string uri = webkit_uri_request_get_uri(request) ? webkit_uri_request_get_uri(request) : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && (config::is_page_origin(uri) || uri == "about:blank")) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // Anything else leaves the application: links the user followed open in the default browser.
  webkit_policy_decision_ignore(decision);
  bool followed = webkit_navigation_action_is_user_gesture(action) ||
                  webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  if (followed && is_external_web_link(uri) && self->opener()) open_followed_link(self->shared_opener(), uri);
  return TRUE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event == WEBKIT_LOAD_FINISHED) static_cast<WebWindow*>(data)->first_load_finished();
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  return static_cast<WebWindow*>(data)->close_requested() ? TRUE : FALSE;
}

// ---------------------------------------------------------------- files dragged onto the window

struct DragState {
  WebWindow* window = nullptr;
  bool inside = false;
  std::vector<std::string> paths;
  std::chrono::steady_clock::time_point last_over;
  guint leave_source = 0;
};

std::string drag_payload(const char* type, const std::vector<std::string>* paths) {
  util::OrderedJson j;
  j["type"] = type;
  if (paths) j["paths"] = *paths;
  return util::json_dump(j);
}

void on_drag_data(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* data, guint, guint, gpointer user) {
  auto* drag = static_cast<DragState*>(user);
  gchar** uris = gtk_selection_data_get_uris(data);
  if (!uris) return;
  std::vector<std::string> paths;
  for (gchar** u = uris; *u; ++u) {
    gchar* file = g_filename_from_uri(*u, nullptr, nullptr);
    // A name that is not UTF-8 would not survive the page's JSON: it travels as a file URI.
    if (file) paths.push_back(util::path_to_page_text(file));
    g_free(file);
  }
  g_strfreev(uris);
  if (paths.empty()) return;
  drag->paths = paths;
  if (!drag->inside) {
    drag->inside = true;
    drag->window->emit(kDragDropEvent, drag_payload("enter", &drag->paths));
  }
}

gboolean on_drag_motion(GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer user) {
  auto* drag = static_cast<DragState*>(user);
  if (drag->leave_source) {
    g_source_remove(drag->leave_source);
    drag->leave_source = 0;
  }
  auto now = std::chrono::steady_clock::now();
  if (drag->inside && now - drag->last_over > std::chrono::milliseconds(200)) {
    drag->last_over = now;
    drag->window->emit(kDragDropEvent, drag_payload("over", nullptr));
  }
  return FALSE;  // the web view keeps handling the drag itself
}

gboolean emit_leave(gpointer user) {
  auto* drag = static_cast<DragState*>(user);
  drag->leave_source = 0;
  if (drag->inside) {
    drag->inside = false;
    drag->window->emit(kDragDropEvent, drag_payload("leave", nullptr));
  }
  drag->paths.clear();
  return G_SOURCE_REMOVE;
}

void on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer user) {
  auto* drag = static_cast<DragState*>(user);
  // GTK sends a leave right before a drop: wait a moment to tell the two apart.
  if (!drag->leave_source) drag->leave_source = g_timeout_add(100, emit_leave, drag);
}

gboolean on_drag_drop(GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer user) {
  auto* drag = static_cast<DragState*>(user);
  if (drag->leave_source) {
    g_source_remove(drag->leave_source);
    drag->leave_source = 0;
  }
  drag->inside = false;
  drag->window->emit(kDragDropEvent, drag_payload("drop", &drag->paths));
  drag->paths.clear();
  return FALSE;
}

// ---------------------------------------------------------------- the desktop's light or dark choice

// GNOME and KDE keep the light/dark choice in the settings portal, which GTK 3 does not read; the web view
// answers "prefers-color-scheme" from GTK's dark preference. Mirror the portal's choice into that
// preference (0 = no preference leaves GTK's own theme settings in charge).
constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kPortalSettings = "org.freedesktop.portal.Settings";
constexpr const char* kAppearance = "org.freedesktop.appearance";

// Takes the portal's value (a uint32, wrapped in one or two variants by older portals) and releases it.
void apply_color_scheme(GVariant* value) {
  while (value && g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) {
    GVariant* inner = g_variant_get_variant(value);
    g_variant_unref(value);
    value = inner;
  }
  if (!value) return;
  guint32 scheme = g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32) ? g_variant_get_uint32(value) : 0;
  g_variant_unref(value);
  if (scheme == 1 || scheme == 2) {
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", scheme == 1 ? TRUE : FALSE, nullptr);
  }
}

void on_color_scheme_read(GObject* source, GAsyncResult* result, gpointer) {
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
  if (!reply) return;  // no portal on this desktop: GTK's own settings decide
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  apply_color_scheme(value);
  g_variant_unref(reply);
}

void on_portal_setting_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                               GVariant* parameters, gpointer) {
  const gchar* space = nullptr;
  const gchar* key = nullptr;
  GVariant* value = nullptr;
  g_variant_get(parameters, "(&s&sv)", &space, &key, &value);
  if (g_strcmp0(space, kAppearance) == 0 && g_strcmp0(key, "color-scheme") == 0) apply_color_scheme(value);
}

void follow_desktop_color_scheme() {
  static bool following = false;
  if (following) return;
  following = true;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return;
  g_dbus_connection_signal_subscribe(bus, kPortalName, kPortalSettings, "SettingChanged", kPortalPath, nullptr,
                                     G_DBUS_SIGNAL_FLAGS_NONE, on_portal_setting_changed, nullptr, nullptr);
  g_dbus_connection_call(bus, kPortalName, kPortalPath, kPortalSettings, "Read",
                         g_variant_new("(ss)", kAppearance, "color-scheme"), G_VARIANT_TYPE("(v)"),
                         G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, on_color_scheme_read, nullptr);
  // The connection lives as long as the process: the subscription needs it.
}

GdkPixbuf* icon_pixbuf(std::string_view png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return nullptr;
  gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr);
  gdk_pixbuf_loader_close(loader, nullptr);
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
  if (pixbuf) g_object_ref(pixbuf);
  g_object_unref(loader);
  return pixbuf;
}

}  // namespace

WebWindow::WebWindow(GtkApplication* application, platform::WindowSetup setup) : setup_(std::move(setup)) {
  window_ = GTK_WINDOW(gtk_application_window_new(application));
  gtk_window_set_title(window_, setup_.title.c_str());
  gtk_window_set_default_size(window_, setup_.width, setup_.height);
  GdkGeometry limits{};
  limits.min_width = setup_.min_width;
  limits.min_height = setup_.min_height;
  gtk_window_set_geometry_hints(window_, nullptr, &limits, GDK_HINT_MIN_SIZE);
  if (GdkPixbuf* icon = icon_pixbuf(setup_.icon_png)) {
    gtk_window_set_icon(window_, icon);
    g_object_unref(icon);
  }

  follow_desktop_color_scheme();

  scheme_window() = this;
  WebKitWebContext* web_context = webkit_web_context_get_default();
  static bool scheme_registered = false;
  if (!scheme_registered) {
    scheme_registered = true;
    webkit_web_context_register_uri_scheme(web_context, config::kPageScheme, serve_asset, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
    webkit_security_manager_register_uri_scheme_as_secure(security, config::kPageScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, config::kPageScheme);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  std::string allowed = std::string(config::kPageOrigin) + "/*";
  const gchar* allow_list[] = {allowed.c_str(), nullptr};
  std::string bridge(setup_.bridge_js);
  WebKitUserScript* script =
      webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandlerName, nullptr);
  g_signal_connect(content, "script-message-with-reply-received::lirvex", G_CALLBACK(on_message), this);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager",
                                       content, nullptr));
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, FALSE);  // stdout belongs to MCP
  // Copies that follow an await (a native call first, then the clipboard) have no user gesture left.
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
#ifdef NDEBUG
  webkit_settings_set_enable_developer_extras(settings, FALSE);
#else
  webkit_settings_set_enable_developer_extras(settings, TRUE);
#endif

  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);

  auto* drag = new DragState();
  drag->window = this;
  g_object_set_data_full(G_OBJECT(view_), "lirvex-drag", drag, [](gpointer p) { delete static_cast<DragState*>(p); });
  g_signal_connect(view_, "drag-data-received", G_CALLBACK(on_drag_data), drag);
  g_signal_connect(view_, "drag-motion", G_CALLBACK(on_drag_motion), drag);
  g_signal_connect(view_, "drag-leave", G_CALLBACK(on_drag_leave), drag);
  g_signal_connect(view_, "drag-drop", G_CALLBACK(on_drag_drop), drag);

  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
}

WebWindow::~WebWindow() {
  if (scheme_window() == this) scheme_window() = nullptr;
}

void WebWindow::load() {
  gtk_widget_show_all(GTK_WIDGET(window_));
  webkit_web_view_load_uri(view_, setup_.start_address.c_str());
}

void WebWindow::show() {
  run_on_main([this] { gtk_widget_show(GTK_WIDGET(window_)); });
}

void WebWindow::unminimize() {
  run_on_main([this] { gtk_window_deiconify(window_); });
}

void WebWindow::set_focus() {
  run_on_main([this] { gtk_window_present(window_); });
}

bool WebWindow::close_requested() {
  if (on_close_) on_close_();
  return true;
}

void WebWindow::first_load_finished() {
  if (loaded_once_) return;
  loaded_once_ = true;
  if (on_first_load_) on_first_load_();
}

void WebWindow::emit(const std::string& event, const std::string& payload_json) {
  run_on_main([this, event, payload_json] {
    GVariantDict args;
    g_variant_dict_init(&args, nullptr);
    g_variant_dict_insert(&args, "name", "s", event.c_str());
    g_variant_dict_insert(&args, "payload", "s", payload_json.c_str());
    // The event travels as typed arguments of a fixed function body; no text is pasted into script.
    static const char* kDeliver = "const b = window.__LIRVEX_IPC__; if (b) b.__deliver(name, payload);";
    webkit_web_view_call_async_javascript_function(view_, kDeliver, -1, g_variant_dict_end(&args), nullptr, nullptr,
                                                   nullptr, nullptr, nullptr);
  });
}

}  // namespace platform::gtk
