/*
 * Picks where backups go by default: under the Documents folder, else the home folder, else a bare
 * relative name.
 */
#include "backup/default_root.h"

#include <glib.h>

#include "core/paths.h"

namespace ovmail::backup {

std::filesystem::path backup_default_root() {
  constexpr const char* kFolder = "ORVELO-Mail-Sauvegardes";
  // A null or empty Documents path falls through to the home folder.
  if (const char* documents = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS);
      documents && *documents) {
    return std::filesystem::path(documents) / kFolder;
  }
  if (auto home = home_dir(); !home.empty()) return home / kFolder;
  return kFolder;
}

}  // namespace ovmail::backup
