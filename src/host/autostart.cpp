/*
 * Writes, reads and removes the XDG autostart entry that starts the desktop program minimized with
 * the session. config_home gives the entry's place. set_autostart_entry builds the text through
 * exec_argument, creates the folders above it and writes the file whole. autostart_entry_enabled
 * counts a missing file, or a line "Hidden=true", as off.
 */
#include "host/autostart.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

#include "core/error.h"
#include "core/files.h"
#include "core/paths.h"

namespace ovmail::host {
namespace {

std::filesystem::path config_home() {
  // Relative values are to be ignored, as the base directory rules say.
  if (const char* dir = std::getenv("XDG_CONFIG_HOME"); dir && *dir == '/') return dir;
  // An empty home_dir() makes this the relative ".config".
  return home_dir() / ".config";
}

// One argument of the Exec key: quoted, with the quoting escapes and then the escapes of the
// file's string values, and "%" doubled so that it is no field code.
std::string exec_argument(const std::string& argument) {
  std::string out = "\"";
  for (char c : argument) {
    switch (c) {
      case '\n':
      case '\r':
        // A line break would end the Exec line, so a program path that holds one is refused.
        throw Error("Invalid argument: line break in " + argument);
      case '"':
      case '`':
      case '$':
        // Escaped once for the quoting, then the backslash is doubled as a string value: a "$" is
        // written as \\$ in the file.
        out += "\\\\";
        out += c;
        break;
      case '\\':
        // Four backslashes: the backslash is escaped for the quoting, then each of the two is
        // doubled for the string value.
        out += "\\\\\\\\";
        break;
      case '%':
        out += "%%";
        break;
      default:
        out += c;
    }
  }
  return out + "\"";
}

}  // namespace

std::filesystem::path autostart_entry_path() {
  return config_home() / "autostart" / "fr.orvelo.mail2.desktop";
}

bool autostart_entry_enabled() {
  const auto path = autostart_entry_path();
  std::string error;
  auto text = read_file(path, &error);
  if (!text) {
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link counts as present and its read
    // error is thrown.
    if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return false;
    throw Error(error);
  }
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    // Only this exact line hides the entry; any other spelling, or trailing blanks, counts as
    // enabled.
    if (line == "Hidden=true") return false;
  }
  return true;
}

void set_autostart_entry(bool on, const std::filesystem::path& program) {
  const auto path = autostart_entry_path();
  if (!on) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw Error(system_text(errno));
    return;
  }
  const std::string entry =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=ORVELO Mail\n"
      "Exec=" +
      exec_argument(program.string()) +
      " --minimized\n"
      "X-GNOME-Autostart-enabled=true\n";
  create_private_dirs(path.parent_path());
  write_file_atomic(path, entry, 0644);
}

std::filesystem::path desktop_program() {
  std::error_code ec;
  // /proc/self/exe is the link to the running executable on Linux.
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) throw Error(ec.message());
  return self.parent_path() / "orvelo-mail";
}

}  // namespace ovmail::host
