/*
 * Shows native file choosers and an import question, and gives the answer to the calling thread as
 * a plain return value. Each request allocates a small record holding a promise, builds its dialog
 * through run_on_main, then waits on the matching future. The response handler fills the promise
 * and frees the record, so the waiting side must hold nothing but the future. A caller already on
 * the main thread turns the GTK loop itself while it waits. Cancelling yields an empty list or
 * false.
 */
#include "platform/linux/gtk_dialogs.h"

#include "platform/linux/main_thread.h"

#include <gtk/gtk.h>

#include <future>
#include <memory>

namespace platform::gtk {

namespace {

using Paths = std::vector<std::filesystem::path>;

// Owned by on_response once the dialog is shown; the future stays valid after the promise is
// deleted with it.
struct Pending {
  GtkFileChooserNative* dialog = nullptr;
  std::promise<Paths> answer;
};

// GTK hands over both the list and its strings, so each name is copied into a path before it is
// freed.
Paths chosen(GtkFileChooser* chooser) {
  Paths out;
  GSList* files = gtk_file_chooser_get_filenames(chooser);
  for (GSList* f = files; f; f = f->next) {
    out.emplace_back(static_cast<char*>(f->data));
    g_free(f->data);
  }
  g_slist_free(files);
  return out;
}

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  Paths paths;
  // Cancelling or closing the picker leaves the list empty, which callers read as nothing picked.
  if (response == GTK_RESPONSE_ACCEPT) paths = chosen(GTK_FILE_CHOOSER(dialog));
  pending->answer.set_value(std::move(paths));
  g_object_unref(pending->dialog);
  delete pending;
}

// Shows the picker on the main thread and waits (on the calling thread) for the answer. The picker never runs
// a nested loop on the main thread, so the window keeps drawing while it is open.
Paths run_picker(std::function<GtkWindow*()> parent, GtkFileChooserAction action, const std::string& title,
                 bool multiple, std::vector<platform::FileFilter> filters, const std::filesystem::path& start) {
  // Without a folder of its own the picker opens on "Recent", where no folder can be chosen.
  std::error_code ec;
  // A start that is empty, missing or not a folder falls back to the home directory; the error
  // code keeps an unreadable path from throwing.
  const std::string opens_at =
      !start.empty() && std::filesystem::is_directory(start, ec) ? start.string() : std::string(g_get_home_dir());
  auto* pending = new Pending();
  // Taken before the dialog exists, because the response may delete the record while this thread
  // is still waiting.
  auto future = pending->answer.get_future();
  run_on_main([=] {
    pending->dialog = gtk_file_chooser_native_new(title.c_str(), parent ? parent() : nullptr, action, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(pending->dialog);
    gtk_file_chooser_set_select_multiple(chooser, multiple);
    // chosen() reads file names rather than URIs, so the choice is limited to local files.
    gtk_file_chooser_set_local_only(chooser, TRUE);
    gtk_file_chooser_set_current_folder(chooser, opens_at.c_str());
    for (const auto& f : filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.name.c_str());
      for (const auto& ext : f.extensions) {
        std::string pattern = ext == "*" ? "*" : "*." + ext;
        gtk_file_filter_add_pattern(filter, pattern.c_str());
        // Patterns are case-sensitive: "pdf" adds "*.pdf" and "*.PDF", but a file ending in ".Pdf"
        // matches neither. The catch-all "*" needs no second form.
        if (ext != "*") {
          std::string upper;
          for (char c : pattern) upper += static_cast<char>(g_ascii_toupper(c));
          gtk_file_filter_add_pattern(filter, upper.c_str());
        }
      }
      gtk_file_chooser_add_filter(chooser, filter);
    }
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(pending->dialog), TRUE);
    g_signal_connect(pending->dialog, "response", G_CALLBACK(on_response), pending);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(pending->dialog));
  });
  if (on_main_thread()) {
    // Only reached if a picker is asked for on the main thread itself: let the loop run until it answers.
    while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) gtk_main_iteration_do(TRUE);
  }
  return future.get();
}

struct PendingQuestion {
  std::promise<bool> answer;
};

void on_question_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* pending = static_cast<PendingQuestion*>(data);
  // Only the Import button counts as yes; Cancel, Escape and closing the window all answer false.
  pending->answer.set_value(response == GTK_RESPONSE_ACCEPT);
  gtk_widget_destroy(GTK_WIDGET(dialog));
  delete pending;
}

}  // namespace

bool GtkDialogs::confirm(const std::string& title, const std::string& message) {
  auto* pending = new PendingQuestion();
  auto future = pending->answer.get_future();
  // A local copy, so the closure captures the function itself and not `this`.
  auto parent = parent_;
  run_on_main([=] {
    GtkWindow* owner = parent ? parent() : nullptr;
    // The title is passed as an argument to "%s", so a percent sign in it is not read as a format.
    GtkWidget* dialog = gtk_message_dialog_new(owner, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                               GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", title.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", message.c_str());
    gtk_dialog_add_buttons(GTK_DIALOG(dialog), "_Cancel", GTK_RESPONSE_CANCEL, "_Import", GTK_RESPONSE_ACCEPT, nullptr);
    // Pressing Enter straight away cancels, so importing takes a deliberate choice.
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    g_signal_connect(dialog, "response", G_CALLBACK(on_question_response), pending);
    gtk_widget_show(dialog);
  });
  // Blocking on the future here would stop the very loop that delivers the response.
  if (on_main_thread()) {
    while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) gtk_main_iteration_do(TRUE);
  }
  return future.get();
}

GtkDialogs::GtkDialogs(std::function<GtkWindow*()> parent) : parent_(std::move(parent)) {}

std::optional<std::filesystem::path> GtkDialogs::pick_folder(const std::string& title,
                                                             const std::filesystem::path& start) {
  // Multiple selection is off, so the list holds at most one folder.
  Paths paths = run_picker(parent_, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, title, false, {}, start);
  if (paths.empty()) return std::nullopt;
  return paths.front();
}

std::vector<std::filesystem::path> GtkDialogs::pick_files(const std::string& title,
                                                          const std::vector<platform::FileFilter>& filters) {
  return run_picker(parent_, GTK_FILE_CHOOSER_ACTION_OPEN, title, true, filters, {});
}

}  // namespace platform::gtk
