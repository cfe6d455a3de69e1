#pragma once

#include <gtk/gtk.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/host.h"

typedef struct _WebKitWebView WebKitWebView;

namespace ovmail::host::gtk {

// Native dialogs, shown without blocking the main loop; `done` is called once, on the main
// thread, when the user has answered.

// The label of the pressed button; `cancel_label` when the box is dismissed. Without a
// cancel label the box has one button.
void show_message_box(GtkWindow* parent, const platform::MessageBoxSpec& box,
                      std::function<void(std::string pressed)> done);

// What the user did in a file dialog: the chosen files in the dialog's order; `non_local`
// when a choice has no local path (a network location).
struct FileChoice {
  bool accepted = false;
  std::vector<std::filesystem::path> paths;
  bool non_local = false;
};

// A native file dialog (the desktop's own where it offers one), modal over `parent`, set up
// by `configure` before it shows.
void show_file_dialog(GtkWindow* parent, const char* title, GtkFileChooserAction action,
                      const std::function<void(GtkFileChooser*)>& configure,
                      std::function<void(FileChoice)> done);

// The print dialog for the page of `view`, shown once the main loop is idle.
void show_print_dialog(GtkWindow* parent, WebKitWebView* view);

}  // namespace ovmail::host::gtk
