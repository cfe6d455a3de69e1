#pragma once

#include <filesystem>

namespace ovmail::backup {

// "ORVELO-Mail-Sauvegardes" in the user's Documents folder, else in the profile folder, else
// that name as a relative path.
std::filesystem::path backup_default_root();

}  // namespace ovmail::backup
