#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string_view>

// The user's private folder for temporary files (opened, dragged and reopened attachments):
// $XDG_RUNTIME_DIR/orvelo-mail, else a folder made by mkdtemp under the system's temporary
// folder for this process. Mode 0700 either way; never a fixed name in a shared folder.
namespace ovmail::message {

// How long opened, dragged and reopened attachments stay: an opened one may still be open in
// its application, so only a week-old entry is taken for forgotten.
constexpr std::chrono::hours kPrivateFileAge{24 * 7};

// Removes the entries of the private folder last changed more than `age` ago; run at start.
// Only the runtime folder lasts from one run to the next, so nothing else is looked at.
// Failures are skipped. Answers how many entries went.
std::size_t remove_old_private_files(std::chrono::system_clock::duration age = kPrivateFileAge);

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
