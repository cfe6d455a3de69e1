#pragma once

#include <filesystem>
#include <string_view>

// The user's private folder for temporary files (opened, dragged and reopened attachments):
// $XDG_RUNTIME_DIR/orvelo-mail, else a folder made by mkdtemp under the system's temporary
// folder for this process. Mode 0700 either way; never a fixed name in a shared folder.
namespace ovmail::message {

// The folder, created when missing. Throws ovmail::Error with the system's text on failure.
std::filesystem::path private_temp_dir();

// Writes `bytes` to private_temp_dir()/`folder`/`file_name`, creating the folders (0700) and
// creating or replacing the file (0600), and answers the file's path. `folder` is relative,
// one or more components none of which is "." or ".."; `file_name` is one such component.
// Anything else, or a symbolic link in the way, is refused: nothing is written outside the
// private folder. Throws ovmail::Error with the system's text on failure.
std::filesystem::path write_private_file(const std::filesystem::path& folder,
                                         std::string_view file_name, std::string_view bytes);

}  // namespace ovmail::message
