#pragma once

// The version feed: which version it announces, whether that is newer than this program, and
// where its installer lies.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace ovmail::update {

inline constexpr std::string_view kProgramVersion = "2.0.9";

// The maker's site, the feed on it, and where installers may come from: an installer address
// is accepted only when it begins with kDownloadPrefix.
struct UpdateSite {
  std::string host = "www.orvelo.fr";
  std::string feed_url = "https://www.orvelo.fr/downloads/ovmail-version.json";
  std::string download_prefix = "https://www.orvelo.fr/downloads/";
};

// The site the program asks. Only tests of the whole program set OVMAIL_TEST_UPDATE_SITE, to an
// address such as "http://127.0.0.1:8080/" that stands for the maker's "https://www.orvelo.fr/";
// an installer is still started only with the maker's signature.
UpdateSite update_site();

// "Mozilla/5.0 (ORVELO Mail 2.0.9)".
std::string user_agent();

struct UpdateInfo {
  std::string version;
  std::string url;
  double sizeMb = 0;
  std::vector<std::string> notes;
};

Json to_json(const UpdateInfo& info);

// The parts of a version text: trimmed, leading lower-case "v"s dropped, split at every ".",
// each part an unsigned 32-bit decimal (an optional "+", digits only) or 0.
std::vector<std::uint32_t> parse_version(std::string_view text);

// Whether `candidate` is newer than `current`, the shorter one padded with zeros.
bool is_newer(std::string_view candidate, std::string_view current = kProgramVersion);

// The newer version the feed document announces, or nothing: no usable version, not newer, or
// no installer address under the site's download prefix.
std::optional<UpdateInfo> read_feed(const Json& document, const UpdateSite& site);

}  // namespace ovmail::update
