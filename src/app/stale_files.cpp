#include "app/stale_files.h"

#include <filesystem>
#include <string_view>

#include "core/files.h"
#include "core/paths.h"
#include "message/after_send.h"
#include "settings/secrets.h"

namespace ovmail::app {

void remove_stale_temporary_files() {
  remove_stale_files(data_dir(), [](std::string_view name) {
    return is_temporary_name(name) || settings::is_older_key_temporary_name(name);
  });
  // "settings.json.tmp" is the fixed name that settings saves once used.
  remove_stale_files(data2_dir(), [](std::string_view name) {
    return is_temporary_name(name) || name == "settings.json.tmp";
  });
  remove_stale_files(message::AfterSend::folder(), is_temporary_name);
  // Cache files end in ".json" or ".eml"; ".tmp" is what cache writes leave while they run.
  remove_stale_files(
      data2_dir() / "cache",
      [](std::string_view name) { return is_temporary_name(name) || name.ends_with(".tmp"); },
      true);
}

}  // namespace ovmail::app
