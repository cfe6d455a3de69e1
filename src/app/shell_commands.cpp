#include "app/shell_commands.h"

#include "app/engine.h"

namespace ovmail::app {

Json accounts(Engine& engine) {
  Json list = Json::array();
  for (auto& account : engine_accounts(engine)) {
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

}  // namespace ovmail::app
