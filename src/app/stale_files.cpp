#include "app/stale_files.h"

#include <filesystem>
#include <string>
#include <string_view>

#include "core/files.h"
#include "core/log.h"
#include "core/paths.h"
#include "settings/secrets.h"

namespace fs = std::filesystem;

namespace ovmail::app {
namespace {

// Removes one leftover, telling the developer (the name only: the content may be secret).
void remove_leftover(const fs::path& file) {
  std::error_code ec;
  if (fs::remove(file, ec)) {
    log_info("removed a temporary file left by an earlier run: " + file.filename().string());
  }
}

// Removes the regular files directly in `folder` whose name `stale` picks; symbolic links and
// folders are left alone.
template <class Stale>
void remove_files_in(const fs::path& folder, Stale stale) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (it->is_symlink(type_ec) || !it->is_regular_file(type_ec)) continue;
    if (stale(it->path().filename().string())) remove_leftover(it->path());
  }
}

}  // namespace

void remove_stale_temporary_files() {
  remove_files_in(data_dir(), [](std::string_view name) {
    return is_temporary_name(name) || settings::is_older_key_temporary_name(name);
  });
  // "settings.json.tmp" is the fixed name that settings saves once used.
  remove_files_in(data2_dir(), [](std::string_view name) {
    return is_temporary_name(name) || name == "settings.json.tmp";
  });
  // Cache files end in ".json" or ".eml"; ".tmp" is what cache writes leave while they run.
  const fs::path cache = data2_dir() / "cache";
  auto cache_stale = [](std::string_view name) {
    return is_temporary_name(name) || name.ends_with(".tmp");
  };
  std::error_code ec;
  for (fs::recursive_directory_iterator it(cache, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (it->is_symlink(type_ec) || !it->is_regular_file(type_ec)) continue;
    if (cache_stale(it->path().filename().string())) remove_leftover(it->path());
  }
}

}  // namespace ovmail::app
