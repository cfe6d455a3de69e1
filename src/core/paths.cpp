/*
 * Works out the user's profile folder from HOME or the password database, and the data folders
 * below it.
 */
#include "core/paths.h"

#include <pwd.h>
#include <unistd.h>
#include <cstdlib>
#include <vector>

namespace ovmail {

std::filesystem::path home_dir() {
  // An empty HOME counts as unset and falls through to the password database.
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  // The entry's strings are written into this buffer; one that does not fit makes getpwuid_r fail,
  // and the answer is then empty.
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_dir && *found->pw_dir) {
    return found->pw_dir;
  }
  return {};
}

std::filesystem::path data_dir() {
  auto home = home_dir();
  return home.empty() ? std::filesystem::path(".ovmail") : home / ".ovmail";
}

std::filesystem::path data2_dir() { return data_dir() / "ovmail2"; }

}  // namespace ovmail
