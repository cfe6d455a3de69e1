#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>

#include "settings/records.h"

namespace ovmail::settings {

// data_dir() / "ovmail2" / "settings.json".
std::filesystem::path settings_path();

// Moves an unusable settings file aside as "<file>.bad-<epoch ms>", or "...-2", "...-3" when a
// copy of that millisecond is already there, so that writing the defaults loses nothing.
// Answers whether `file` is free to be written (also when there was nothing to move).
bool set_aside(const std::filesystem::path& file,
               std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The settings of the process: one cached copy, filled by the first load and replaced only by
// cache(); every reader gets a copy of its own. Changes go through update(), which holds one
// lock over load, change, save and cache, so that two changes never lose one.
class SettingsStore {
 public:
  // The cached settings; the first call reads settings.json, or, when there is no usable one,
  // builds the defaults, imports the older files and writes them. Never fails.
  Settings load();
  // Writes settings.json whole (through a temporary file); the cache is not touched. Throws
  // ovmail::Error: the system's text when the folder cannot be made, else
  // "Réglages non enregistrés : {}".
  void save(const Settings& settings) const;
  void cache(const Settings& settings);

  // Runs `change` on a copy of the current settings, saves the copy and caches it; answers the
  // saved settings. A throw from `change` or from the save leaves file and cache unchanged.
  Settings update(const std::function<void(Settings&)>& change);

  // Forgets the cached copy, so that the next load reads the file again (tests).
  void forget();

 private:
  std::mutex m_cache_lock;
  std::optional<Settings> m_cached;
  std::mutex m_changes_lock;
};

// The store of the process.
SettingsStore& settings_store();

inline Settings load_settings() { return settings_store().load(); }
inline void save_settings(const Settings& settings) { settings_store().save(settings); }
inline void cache_settings(const Settings& settings) { settings_store().cache(settings); }
inline Settings update_settings(const std::function<void(Settings&)>& change) {
  return settings_store().update(change);
}

}  // namespace ovmail::settings
