#include "app/shell_commands.h"

#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <system_error>

#include "core/error.h"
#include "mail/engine.h"

namespace ovmail::app {

Json accounts(const mail::Engine& engine) {
  Json list = Json::array();
  for (auto& account : engine.accounts()) {
    Json info = Json::object();
    info["id"] = std::move(account.id);
    info["name"] = std::move(account.name);
    info["email"] = std::move(account.email);
    info["displayName"] = std::move(account.displayName);
    info["signature"] = std::move(account.signature);
    info["color"] = std::move(account.color);
    list.push_back(std::move(info));
  }
  return list;
}

namespace {

constexpr std::string_view kSettings = "settings";

}  // namespace

platform::WindowSpec settings_window_spec(std::string_view tab) {
  return {std::string(kSettings),
          "index.html?settings=1&tab=" + std::string(tab),
          "Réglages",
          940,
          700,
          760,
          520,
          false};
}

Json open_settings(platform::Host& host, const platform::Caller& caller,
                   const std::optional<std::string>& tab) {
  if (host.window_exists(kSettings)) {
    host.show_window(kSettings);
    host.focus_window(kSettings);
    if (tab) host.emit_to(kSettings, "settings-tab", dump_json(Json(*tab)));
    return nullptr;
  }
  host.create_window(settings_window_spec(tab.value_or("accounts")), caller);
  return nullptr;
}

Json pick_folder(platform::Desktop& host, const std::optional<std::string>& start) {
  std::optional<std::filesystem::path> folder;
  std::error_code ec;
  if (start && std::filesystem::is_directory(*start, ec)) folder = *start;
  auto chosen = host.pick_folder("Choisir un dossier", folder);
  if (!chosen) return nullptr;
  return Json(chosen->string());
}

Json open_folder(platform::Desktop& host, const std::string& path) {
  std::error_code ec;
  auto status = std::filesystem::status(path, ec);
  if (ec) throw Error(ec.message());
  if (!std::filesystem::is_directory(status)) {
    throw Error(std::make_error_code(std::errc::not_a_directory).message());
  }
  host.open_with_system(std::filesystem::absolute(path).string());
  return nullptr;
}

bool autostart_get(platform::Session& session) {
  try {
    return session.autostart_enabled();
  } catch (const Error&) {
    return false;
  }
}

Json print_window(platform::Windows& host, std::string_view caller) {
  if (!host.window_exists(caller)) throw Error("current webview is not a WebviewWindow");
  host.print_window(caller);
  return nullptr;
}

}  // namespace ovmail::app
