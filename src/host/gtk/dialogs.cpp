/*
 * Shows GTK message boxes, native file choosers and the WebKit print dialog without blocking the
 * caller. Each function builds its dialog, hands a heap-allocated record to the dialog's
 * "response" signal or to an idle source, and returns at once. The response handlers turn the GTK
 * answer into the caller's terms (a button label or a FileChoice), run the callback inside
 * guarded, and release both the dialog and the record. The print dialog is deferred to an idle
 * source so that its nested loop never starts inside the caller.
 */
#include "host/gtk/dialogs.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "core/glib_holders.h"
#include "core/guard.h"

namespace ovmail::host::gtk {
namespace {

// Positive ids keep clear of GTK's predefined responses, which are negative. Any response other
// than kOk, such as closing the box from its frame, is answered as cancel.
enum Response { kOk = 1, kCancel = 2 };

// Lives from show_message_box until the response handler is disconnected. The spec is copied so
// that the labels outlive the caller's argument.
struct MessageBoxState {
  platform::MessageBoxSpec box;
  std::function<void(std::string)> done;
};

// The pressed button is named by its label, not its id. For example, a response of kOk answers
// ok_label, and any other response answers cancel_label, which is "" for a box without a cancel
// button.
void on_message_box_response(GtkDialog* dialog, int response, gpointer data) {
  auto* state = static_cast<MessageBoxState*>(data);
  guarded("message box",
          [&] { state->done(response == kOk ? state->box.ok_label : state->box.cancel_label); });
  // Destroying the dialog drops its signal handlers, and the destroy notify given at connection
  // then deletes the state, so the state must not be used after this line.
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

}  // namespace

void show_message_box(GtkWindow* parent, const platform::MessageBoxSpec& box,
                      std::function<void(std::string pressed)> done) {
  // Any kind other than "warning" or "info", including "", maps to GTK_MESSAGE_OTHER.
  GtkMessageType type = box.kind == "warning" ? GTK_MESSAGE_WARNING
                        : box.kind == "info"  ? GTK_MESSAGE_INFO
                                              : GTK_MESSAGE_OTHER;
  GtkWidget* dialog = gtk_message_dialog_new(
      parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
      GTK_BUTTONS_NONE, "%s", box.message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), box.title.c_str());
  if (!box.cancel_label.empty()) {
    gtk_dialog_add_button(GTK_DIALOG(dialog), box.cancel_label.c_str(), kCancel);
  }
  // An empty ok_label still yields a button, labelled "OK", so the box always has at least one way
  // to answer kOk.
  gtk_dialog_add_button(GTK_DIALOG(dialog), box.ok_label.empty() ? "OK" : box.ok_label.c_str(),
                        kOk);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), kOk);
  auto* state = new MessageBoxState{box, std::move(done)};
  // The closure's destroy notify frees the state whenever the handler goes away, including when
  // the dialog is destroyed without ever responding.
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(on_message_box_response), state,
      [](gpointer data, GClosure*) { delete static_cast<MessageBoxState*>(data); },
      GConnectFlags(0));
  gtk_widget_show(dialog);
}

namespace {

// The callback record is taken into a unique_ptr at once, so it is freed on every path out of this
// handler. The handler relies on receiving one response per dialog.
void on_file_dialog_response(GtkNativeDialog* dialog, int response, gpointer data) {
  std::unique_ptr<std::function<void(FileChoice)>> done(
      static_cast<std::function<void(FileChoice)>*>(data));
  FileChoice choice;
  if (response == GTK_RESPONSE_ACCEPT) {
    choice.accepted = true;
    GSList* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(dialog));
    for (GSList* item = files; item; item = item->next) {
      // A file with no local path, such as a network location, is left out of paths and only sets
      // non_local. For example, choosing one local and one remote file gives one path with
      // non_local true.
      if (char* path = g_file_get_path(G_FILE(item->data))) {
        choice.paths.emplace_back(path);
        g_free(path);
      } else {
        choice.non_local = true;
      }
    }
    // Each list element holds its own GFile reference, so the list and its elements are released
    // together.
    g_slist_free_full(files, g_object_unref);
  }
  // This drops the reference from gtk_file_chooser_native_new, and done runs only after the dialog
  // is released.
  g_object_unref(dialog);
  guarded("file dialog", [&] { (*done)(std::move(choice)); });
}

}  // namespace

void show_file_dialog(GtkWindow* parent, const char* title, GtkFileChooserAction action,
                      const std::function<void(GtkFileChooser*)>& configure,
                      std::function<void(FileChoice)> done) {
  // Null button labels let GTK use its default accept and cancel labels.
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(title, parent, action, nullptr, nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  // configure runs before the response handler is connected and before the dialog is shown.
  configure(GTK_FILE_CHOOSER(dialog));
  g_signal_connect(dialog, "response", G_CALLBACK(on_file_dialog_response),
                   new std::function<void(FileChoice)>(std::move(done)));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void show_print_dialog(GtkWindow* parent, WebKitWebView* view) {
  // Holds its own references to the window and the view, so both stay valid until the idle
  // callback runs, even if the caller lets go of them.
  struct Request {
    glib::GObjectPtr<GtkWindow> parent;
    glib::GObjectPtr<WebKitWebView> view;
  };
  auto* request = new Request{glib::GObjectPtr<GtkWindow>::borrow(parent),
                              glib::GObjectPtr<WebKitWebView>::borrow(view)};
  // The dialog runs a loop of its own: never from inside the command that asked for it.
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      [](gpointer data) -> gboolean {
        auto* request = static_cast<Request*>(data);
        glib::GObjectPtr<WebKitPrintOperation> operation(
            webkit_print_operation_new(request->view.get()));
        // This runs a nested loop until the user answers. The operation is released when the
        // holder leaves scope, and the idle source's destroy notify then deletes the request.
        webkit_print_operation_run_dialog(operation.get(), request->parent.get());
        return G_SOURCE_REMOVE;
      },
      request, [](gpointer data) { delete static_cast<Request*>(data); });
}

}  // namespace ovmail::host::gtk
