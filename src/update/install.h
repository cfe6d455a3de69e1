#pragma once

// The update check against the maker's feed, and the installation of a newer version: the
// installer is downloaded into a private folder, its signature checked against the maker's key,
// and only then started.

#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/async.h"
#include "core/json.h"
#include "update/feed.h"

namespace ovmail {
class Jobs;
}
namespace ovmail::platform {
class Session;
}

namespace ovmail::update {

// Nothing (no newer version), the newer version, or the failure's text.
struct NoUpdate {};
struct CheckFailure {
  std::string text;
};
using CheckResult = std::variant<NoUpdate, UpdateInfo, CheckFailure>;

CheckResult check_for_update(const UpdateSite& site, const std::stop_token& stop = {});

// Starts a program with arguments without waiting for it: nothing, or the system's text.
using Launcher = std::function<std::optional<std::string>(const std::filesystem::path& program,
                                                          const std::vector<std::string>& args)>;
// The system's: the program runs detached from this process, in a session of its own.
std::optional<std::string> launch_detached(const std::filesystem::path& program,
                                           const std::vector<std::string>& args);

struct InstallSetup {
  UpdateSite site;
  std::string public_key_pem;          // the key installers are signed with
  std::filesystem::path download_dir;  // emptied at each attempt
  Launcher launcher = launch_detached;
};

// Checks again, downloads the installer and its signature ("<address>.sig"), verifies it and
// starts it with "/P /UPDATE /R". Nothing on success (the caller then ends the program), else
// the text to answer. An installer that fails the check is deleted and never started.
std::optional<std::string> install_update(const InstallSetup& setup,
                                          const std::stop_token& stop = {});

// The command update_install: install_update from the maker's site into `download_dir`, as a
// job (the program's exit stops the download). Once the installer runs, the program ends
// through `session` and the answer is null; else the answer is the failure's text.
void update_install(Jobs& jobs, platform::Session& session,
                    const std::filesystem::path& download_dir, Done<Json> done);

}  // namespace ovmail::update
