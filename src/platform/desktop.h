#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ovmail::platform {

struct MessageBoxSpec {
  std::string message;
  std::string title;
  std::string kind;  // "warning", "info" or ""
  std::string ok_label;
  std::string cancel_label;
  std::string window;  // the window the box belongs to
};

struct Notification {
  std::string title;
  std::string body;
  bool sound = true;
  std::function<void()> on_activate;  // on the main thread, when the user clicks it
};

// What the back-end asks of the desktop itself: native dialogs, the system's opener and
// notifications.
class Desktop {
 public:
  // Native dialogs. They wait for the user, so they are called from a thread of their own
  // (run_dialog), never from the main thread nor a pool worker. pick_folder answers the chosen
  // folder, nothing when cancelled; message_box answers the label of the pressed button
  // (`cancel_label` when dismissed).
  virtual std::optional<std::filesystem::path> pick_folder(
      std::string_view title, const std::optional<std::filesystem::path>& start) = 0;
  virtual std::string message_box(const MessageBoxSpec& box) = 0;
  // A save-file dialog proposing `file_name`: the chosen path, nothing when cancelled. Throws
  // ovmail::Error when the chosen place is no local path.
  virtual std::optional<std::filesystem::path> pick_save_file(std::string_view file_name) = 0;
  // An open dialog for several existing files: the chosen local files in the dialog's order,
  // none when cancelled.
  virtual std::vector<std::filesystem::path> pick_open_files(std::string_view title) = 0;

  // Opens a URL or a path with the system's default handler. Throws ovmail::Error with the
  // system's text when it refuses.
  virtual void open_with_system(std::string_view target) = 0;

  // A desktop notification; texts are plain (the host escapes them for markup).
  virtual void notify(Notification notification) = 0;

 protected:
  ~Desktop() = default;
};

}  // namespace ovmail::platform
