/*
 * Asks the local model server for its models with a GET to the trimmed base plus "/api/tags", each
 * phase bounded to 8 seconds and the body to 4 MiB, and reads the names out of the JSON answer.
 */
#include "ai/models.h"

#include <chrono>
#include <nlohmann/json.hpp>

#include "ai/request.h"
#include "core/error.h"
#include "core/json.h"
#include "core/utf8.h"
#include "net/http.h"

namespace ovmail::ai {

std::vector<std::string> ollama_models(std::string_view url, std::stop_token stop) {
  const std::string base = ollama_base(trim_white_space(url));
  net::HttpOptions options;
  options.connect_timeout = std::chrono::seconds(8);
  options.stall_timeout = std::chrono::seconds(8);
  options.total_timeout = std::chrono::seconds(8);
  options.max_body = 4u << 20;
  const net::HttpResponse response =
      net::http_fetch({"GET", base + "/api/tags", {}, {}}, options, std::move(stop));
  // Status 0 means no answer at all, so the error names the address tried rather than the
  // transport's text.
  if (response.error && response.head.status == 0) {
    throw Error("Ollama ne répond pas à " + base);
  }
  if (response.error) throw Error(response.error->text);
  const std::optional<Json> value = parse_json(response.body);
  if (!value) throw Error("réponse illisible : le serveur n'a pas répondu en JSON");
  std::vector<std::string> names;
  // A JSON answer of another shape gives an empty list rather than an error; entries without a
  // string "name" are skipped.
  if (!value->is_object()) return names;
  const auto models = value->find("models");
  if (models == value->end() || !models->is_array()) return names;
  for (const Json& model : *models) {
    if (!model.is_object()) continue;
    const auto name = model.find("name");
    if (name != model.end() && name->is_string()) names.push_back(name->get<std::string>());
  }
  return names;
}

}  // namespace ovmail::ai
