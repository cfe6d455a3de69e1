/*
 * Checks the feed and installs a newer version. check_for_update fetches and parses the feed and
 * maps network failures to short texts. install_update checks again, streams the installer into a
 * freshly emptied private folder as a non-executable file, fetches "<address>.sig", and verifies
 * the file with signature_valid. Only a file that passes is made executable and handed to the
 * launcher; on any failure the partial or refused file is removed and a user-facing text is
 * answered. update_install runs all of this as a job and ends the session once the installer has
 * started.
 */
#include "update/install.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>

#include "core/error.h"
#include "core/files.h"
#include "core/jobs.h"
#include "core/json.h"
#include "net/http.h"
#include "platform/session.h"
#include "update/signature.h"

// The process environment, handed to posix_spawn so that the installer inherits it.
extern char** environ;

namespace ovmail::update {
namespace {

// One request with its body, connection and TLS included.
constexpr std::chrono::seconds kRequestTotal{300};
// Body caps per request: 1 MiB for the feed, 4 KiB for a signature, 1 GiB for an installer. All
// three share the same total time and redirect policy through options().
constexpr std::size_t kFeedCap = 1 << 20;
constexpr std::size_t kSignatureCap = 4 * 1024;
constexpr std::size_t kInstallerCap = std::size_t{1} << 30;

// Texts answered to the user as they stand.
constexpr std::string_view kNoUpdate = "Aucune nouvelle version disponible.";
constexpr std::string_view kBadAddress = "Adresse de téléchargement invalide.";
constexpr std::string_view kCannotDownload =
    "Téléchargement impossible : vérifiez la connexion internet.";
constexpr std::string_view kInterrupted = "Téléchargement interrompu.";
constexpr std::string_view kRefused = "Installateur refusé : signature ORVELO absente ou invalide.";

net::HttpOptions options(std::size_t cap) {
  net::HttpOptions o;
  o.total_timeout = kRequestTotal;
  o.max_body = cap;
  o.redirects = net::Redirects::SameHost;
  return o;
}

// Whether the failure left no answer at all (as opposed to an answer cut short).
bool no_answer(const net::HttpError& error) {
  using K = net::HttpError::Kind;
  // Kinds where the site gave no answer at all. Together with a status of 0, they turn into "site
  // unreachable" or "cannot download" rather than the error's own text.
  switch (error.kind) {
    case K::NotFound:
    case K::Refused:
    case K::Unreachable:
    case K::TimedOut:
    case K::Tls:
    case K::Certificate:
    case K::InvalidRequest:
    case K::Stopped:
    case K::Redirect:
      return true;
    default:
      return false;
  }
}

// The installer's file name: what follows the address's last "/", or a fixed name.
std::string installer_name(std::string_view url) {
  const std::size_t slash = url.rfind('/');
  std::string name(slash == std::string_view::npos ? url : url.substr(slash + 1));
  return name.empty() ? "orvelo-mail-update" : name;
}

}  // namespace

CheckResult check_for_update(const UpdateSite& site, const std::stop_token& stop) {
  net::HttpRequest request;
  request.url = site.feed_url;
  request.headers = {{"user-agent", user_agent()}, {"Cache-Control", "no-cache"}};
  const net::HttpResponse response = net::http_fetch(request, options(kFeedCap), stop);
  if (response.error) {
    // Status 0 means no answer head arrived.
    if (response.head.status == 0 && no_answer(*response.error)) {
      return CheckFailure{"Site " + site.host + " injoignable"};
    }
    return CheckFailure{response.error->text};
  }
  std::string parse_error;
  const auto document = parse_json(response.body, &parse_error);
  if (!document) {
    // The status text is added so that an HTML error page or an empty body can be told apart from
    // a malformed feed.
    return CheckFailure{"Réponse du site " + site.host + " illisible (" +
                        net::http_status_text(response.head, "") + ")"};
  }
  if (auto info = read_feed(*document, site)) return *info;
  return NoUpdate{};
}

std::optional<std::string> launch_detached(const std::filesystem::path& program,
                                           const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::string path = program.string();
  argv.push_back(path.data());
  // posix_spawn takes non-const char pointers, so the arguments are copied. The copies and path
  // must outlive the posix_spawn call that reads argv.
  std::vector<std::string> copies = args;
  for (std::string& arg : copies) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // POSIX_SPAWN_SETSID starts the child in a session of its own, apart from this process's.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  pid_t child = 0;
  const int error = posix_spawn(&child, path.c_str(), nullptr, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  // posix_spawn answers the error number itself rather than setting errno.
  if (error != 0) return system_text(error);
  // Reaped when it ends, so that no zombie waits for this process.
  std::thread([child] { ::waitpid(child, nullptr, 0); }).detach();
  return std::nullopt;
}

std::optional<std::string> install_update(const InstallSetup& setup, const std::stop_token& stop) {
  // The feed is read again here rather than taken from an earlier check, so the installer address
  // is validated by read_feed in this same call.
  const CheckResult checked = check_for_update(setup.site, stop);
  if (const auto* failure = std::get_if<CheckFailure>(&checked)) return failure->text;
  if (std::holds_alternative<NoUpdate>(checked)) return std::string(kNoUpdate);
  const UpdateInfo& info = std::get<UpdateInfo>(checked);

  const std::string name = installer_name(info.url);
  // Further guard on the file name that is joined to the download folder.
  if (name.find("..") != std::string::npos || name.find('\\') != std::string::npos) {
    return std::string(kBadAddress);
  }

  std::error_code error;
  // The folder is emptied at each attempt, so no file from an earlier download remains beside the
  // new one.
  std::filesystem::remove_all(setup.download_dir, error);
  std::filesystem::create_directories(setup.download_dir, error);
  if (error) return error.message();
  ::chmod(setup.download_dir.c_str(), 0700);
  const std::filesystem::path installer = setup.download_dir / name;
  // Closed however the download ends, a throw of the stream included.
  FileDescriptor fd(
      ::open(installer.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) return system_text(errno);
  std::optional<std::string> write_failure;
  net::HttpRequest request;
  request.url = info.url;
  request.headers = {{"user-agent", user_agent()}};
  net::HttpHead head;
  net::HttpStreamHandlers handlers;
  // An error status stops the stream before any body is written.
  handlers.head = [](const net::HttpHead& answer) -> std::optional<net::HttpError> {
    if (answer.status >= 400 && answer.status <= 599) {
      return net::HttpError{net::HttpError::Kind::Other, std::string(kCannotDownload)};
    }
    return std::nullopt;
  };
  handlers.body = [&](std::string_view piece) -> std::optional<net::HttpError> {
    // Loops over partial writes and retries on EINTR. A write error is kept in write_failure so
    // that the answer names the disk's error rather than a network one.
    while (!piece.empty()) {
      const ssize_t written = ::write(fd.get(), piece.data(), piece.size());
      if (written < 0) {
        if (errno == EINTR) continue;
        write_failure = system_text(errno);
        return net::HttpError{net::HttpError::Kind::Other, *write_failure};
      }
      piece.remove_prefix(static_cast<std::size_t>(written));
    }
    return std::nullopt;
  };
  const auto failed = net::http_stream(request, options(kInstallerCap), handlers, stop, &head);
  // release() hands the descriptor over, so it is closed once and the close's result is checked. A
  // failed close also discards the download.
  const bool closed = ::close(fd.release()) == 0;
  const auto discard = [&] { std::filesystem::remove(installer, error); };
  if (failed || !closed) {
    discard();
    // Order of answers: disk failure, close failure, error status, no answer or a refused redirect
    // (cannot download), and otherwise an answer cut short (interrupted).
    if (write_failure) return *write_failure;
    if (!closed) return system_text(errno);
    if (head.status >= 400 && head.status <= 599) return std::string(kCannotDownload);
    if ((head.status == 0 && no_answer(*failed)) ||
        failed->kind == net::HttpError::Kind::Redirect) {
      return std::string(kCannotDownload);
    }
    return std::string(kInterrupted);
  }

  net::HttpRequest signature_request;
  signature_request.url = info.url + ".sig";
  signature_request.headers = {{"user-agent", user_agent()}};
  const auto signature = net::http_fetch(signature_request, options(kSignatureCap), stop);
  // The signature counts only with no error, a 2xx status, and a body that verifies against the
  // installer as written to disk.
  const bool signature_ok = !signature.error && signature.head.status >= 200 &&
                            signature.head.status < 300 &&
                            signature_valid(installer, signature.body, setup.public_key_pem);
  if (!signature_ok) {
    discard();
    return std::string(kRefused);
  }
  // Executable only after verification. A failure here leaves the verified file in place but
  // unstarted.
  if (::chmod(installer.c_str(), 0700) != 0) return system_text(errno);
  return setup.launcher(installer, {"/P", "/UPDATE", "/R"});
}

void update_install(Jobs& jobs, platform::Session& session,
                    const std::filesystem::path& download_dir, Done<Json> done) {
  InstallSetup setup{update_site(), std::string(release_public_key()), download_dir,
                     launch_detached};
  answer_from_job<Json>(
      jobs, "update_install", {},
      [&session, setup = std::move(setup)](std::stop_token stop) -> Json {
        // A failure text becomes an Error, so done receives it as the failure.
        if (auto failure = install_update(setup, stop)) throw Error(*failure);
        // The installer runs: the program makes way for it.
        session.exit(0);
        return nullptr;
      },
      std::move(done));
}

}  // namespace ovmail::update
