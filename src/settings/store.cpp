#include "settings/store.h"

#include <chrono>
#include <cstdio>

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

// Keeps a settings file that cannot be used as "settings.json.bad-<epoch ms>", so that
// writing the defaults loses nothing. Answers whether the path is free to be written.
bool set_aside(const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(file, ec))) return true;
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto bad = file;
  bad +=
      ".bad-" + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
  return std::rename(file.c_str(), bad.c_str()) == 0;
}

}  // namespace

std::filesystem::path settings_path() { return data2_dir() / "settings.json"; }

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
