#include "settings/store.h"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <string>

#include "core/error.h"
#include "core/files.h"
#include "core/paths.h"
#include "settings/import.h"

namespace ovmail::settings {
namespace {

// The stored settings, when the file reads and is current.
std::optional<Settings> read_current(const std::filesystem::path& file) {
  auto text = read_file(file);
  if (!text) return std::nullopt;
  try {
    Settings settings = read_settings(*text);
    if (settings.imported >= IMPORT_VERSION) return settings;
  } catch (const Error&) {
  }
  return std::nullopt;
}

}  // namespace

std::filesystem::path settings_path() { return data2_dir() / "settings.json"; }

bool set_aside(const std::filesystem::path& file, std::chrono::system_clock::time_point now) {
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(file, ec))) return true;
  const std::string base =
      file.string() + ".bad-" +
      std::to_string(
          std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count());
  // An earlier copy of the same millisecond is the user's file too: never replace it.
  for (int n = 1; n <= 100; ++n) {
    const std::string bad = n == 1 ? base : base + "-" + std::to_string(n);
    if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, bad.c_str(), RENAME_NOREPLACE) == 0) {
      return true;
    }
    if (errno == EEXIST) continue;
    if (errno != EINVAL) return false;
    // A file system without the no-replace rename: check, then rename.
    if (std::filesystem::exists(std::filesystem::symlink_status(bad, ec))) continue;
    return std::rename(file.c_str(), bad.c_str()) == 0;
  }
  return false;
}

Settings SettingsStore::load() {
  std::lock_guard lock(m_cache_lock);
  if (m_cached) return *m_cached;
  const auto file = settings_path();
  std::optional<Settings> settings = read_current(file);
  if (!settings) {
    const bool free = set_aside(file);
    settings = import_legacy(new_settings());
    // A failed write is not reported: the process runs on the cached copy and the next start
    // imports again.
    if (free) {
      try {
        save(*settings);
      } catch (const Error&) {
      }
    }
  }
  m_cached = *settings;
  return *settings;
}

void SettingsStore::save(const Settings& settings) const {
  const auto file = settings_path();
  create_private_dirs(file.parent_path());
  const std::string text = write_settings(settings);
  try {
    write_file_atomic(file, text);
  } catch (const Error& e) {
    throw Error(std::string("Réglages non enregistrés : ") + e.what());
  }
}

void SettingsStore::cache(const Settings& settings) {
  Settings copy = settings;
  std::lock_guard lock(m_cache_lock);
  m_cached = std::move(copy);
}

Settings SettingsStore::update(const std::function<void(Settings&)>& change) {
  std::lock_guard lock(m_changes_lock);
  Settings settings = load();
  change(settings);
  save(settings);
  cache(settings);
  return settings;
}

void SettingsStore::forget() {
  std::lock_guard lock(m_cache_lock);
  m_cached.reset();
}

SettingsStore& settings_store() {
  static SettingsStore store;
  return store;
}

}  // namespace ovmail::settings
