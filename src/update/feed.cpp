/*
 * Reads and judges the update feed. Version texts are split into numeric parts and compared part
 * by part. read_feed turns a parsed feed into an UpdateInfo only when its version is newer than
 * kProgramVersion and its installer address lies under the site's download prefix, both as written
 * and after escaped dots become dots and the address is resolved. update_site gives the default
 * site, or one built from an environment variable.
 */
#include "update/feed.h"

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "core/utf8.h"
#include "net/http.h"

namespace ovmail::update {
namespace {

constexpr std::size_t kMaxNotes = 8;

// One part as a number: a single leading "+" is dropped, then anything empty, holding a non-digit
// or above 4294967295 is 0. So "+3" gives 3, "3a" gives 0, and "4294967296" gives 0 as soon as the
// running value passes the limit.
std::uint32_t version_part(std::string_view piece) {
  if (piece.starts_with('+')) piece.remove_prefix(1);
  if (piece.empty()) return 0;
  std::uint64_t value = 0;
  for (const char c : piece) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > 0xFFFF'FFFFu) return 0;
  }
  return static_cast<std::uint32_t>(value);
}

// "%2e" is a dot to a server that resolves dot segments after decoding.
std::string escaped_dots_as_dots(std::string_view url) {
  std::string out;
  for (std::size_t i = 0; i < url.size(); ++i) {
    // Only "%2e" and "%2E" are turned into a dot. The bound keeps a trailing "%" from reading past
    // the end, and i += 2 with the loop's ++i skips all three characters.
    if (url[i] == '%' && i + 2 < url.size() && url[i + 1] == '2' &&
        (url[i + 2] == 'e' || url[i + 2] == 'E')) {
      out += '.';
      i += 2;
    } else {
      out += url[i];
    }
  }
  return out;
}

}  // namespace

UpdateSite update_site() {
  const char* value = std::getenv("OVMAIL_TEST_UPDATE_SITE");
  if (!value || !*value) return {};
  std::string base(value);
  if (!base.ends_with('/')) base += '/';
  std::string_view host(base);
  if (const auto scheme = host.find("://"); scheme != std::string_view::npos) {
    host.remove_prefix(scheme + 3);
  }
  host = host.substr(0, host.find_first_of(":/"));
  return {std::string(host), base + "downloads/ovmail-version.json", base + "downloads/"};
}

std::string user_agent() {
  return "Mozilla/5.0 (ORVELO Mail " + std::string(kProgramVersion) + ")";
}

Json to_json(const UpdateInfo& info) {
  Json json = Json::object();
  json["version"] = info.version;
  json["url"] = info.url;
  json["sizeMb"] = info.sizeMb;
  json["notes"] = info.notes;
  return json;
}

std::vector<std::uint32_t> parse_version(std::string_view text) {
  text = trim_white_space(text);
  while (text.starts_with('v')) text.remove_prefix(1);
  // "v2.0.10" gives {2, 0, 10}. Each piece between dots becomes one part, even an empty one, so
  // "2..1" gives {2, 0, 1} and an empty text gives {0}.
  std::vector<std::uint32_t> parts;
  for (;;) {
    const std::size_t dot = text.find('.');
    parts.push_back(version_part(text.substr(0, dot)));
    if (dot == std::string_view::npos) return parts;
    text.remove_prefix(dot + 1);
  }
}

bool is_newer(std::string_view candidate, std::string_view current) {
  const auto a = parse_version(candidate);
  const auto b = parse_version(current);
  for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    const std::uint32_t x = i < a.size() ? a[i] : 0;
    const std::uint32_t y = i < b.size() ? b[i] : 0;
    if (x != y) return x > y;
  }
  return false;
}

std::optional<UpdateInfo> read_feed(const Json& document, const UpdateSite& site) {
  if (!document.is_object()) return std::nullopt;
  const Json* windows = nullptr;
  if (auto it = document.find("windows"); it != document.end() && it->is_object()) {
    windows = &*it;
  }
  std::string version;
  // The "windows" object's version wins over a top-level one. The address and size come from
  // "windows" only, so a feed without it announces nothing.
  if (windows && windows->contains("version") && (*windows)["version"].is_string()) {
    version = (*windows)["version"].get<std::string>();
  } else if (document.contains("version") && document["version"].is_string()) {
    version = document["version"].get<std::string>();
  }
  if (version.empty() || !is_newer(version)) return std::nullopt;
  if (!windows || !windows->contains("url") || !(*windows)["url"].is_string()) return std::nullopt;
  UpdateInfo info;
  info.version = version;
  info.url = (*windows)["url"].get<std::string>();
  if (info.url.empty() || !info.url.starts_with(site.download_prefix)) return std::nullopt;
  // The prefix must hold for the address as the server reads it too: "downloads/x/../../a"
  // leaves the folder.
  const auto read = net::resolved_url(escaped_dots_as_dots(info.url));
  if (!read || !read->starts_with(site.download_prefix)) return std::nullopt;
  // Notes are read from the top level; non-string entries are skipped and do not count toward the
  // cap of kMaxNotes.
  if (auto notes = document.find("notes"); notes != document.end() && notes->is_array()) {
    for (const Json& note : *notes) {
      if (!note.is_string()) continue;
      info.notes.push_back(note.get<std::string>());
      if (info.notes.size() == kMaxNotes) break;
    }
  }
  if (auto size = windows->find("sizeMb"); size != windows->end() && size->is_number()) {
    info.sizeMb = size->get<double>();
  }
  return info;
}

}  // namespace ovmail::update
