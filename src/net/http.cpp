/*
 * Sends HTTP requests through libcurl and streams each answer to the caller's handlers.
 * http_stream checks the method and headers, then loops once per hop: it parses the URL into a
 * Target, builds a fresh handle with the headers and deadlines, and runs it while on_header and
 * on_body share one Exchange. on_header collects the head, refuses a declared length past the cap
 * and calls the head handler; on_body keeps the cap and passes chunks on. A redirect is followed
 * only to the same scheme, host and port, and libcurl's failures become HttpError kinds with text
 * fit to show.
 */
#include "net/http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "core/guard.h"
#include "core/json.h"
#include "core/utf8.h"
#include "net/curl_transfer.h"

namespace ovmail::net {
namespace {

using Clock = std::chrono::steady_clock;
using Kind = HttpError::Kind;

// Counts requests in one call: the fifth answer that is still a redirect ends the call, so at most
// four redirects are followed.
constexpr int kMaxRedirects = 5;
// The body of a redirect that is followed is read and dropped, up to this much.
constexpr std::size_t kMaxRedirectBody = 64 * 1024;

HttpError error(Kind kind, std::string text) { return {kind, std::move(text)}; }

// "2 s", "1,5 s"
std::string seconds_text(std::chrono::milliseconds duration) {
  const long long ms = duration.count();
  std::string text = std::to_string(ms / 1000);
  if (ms % 1000 != 0) {
    // Adding 1000 keeps the leading zeros: 2050 ms gives "1050", then "050", trimmed to "05", so
    // "2,05 s"; 1500 ms gives "1,5 s".
    std::string fraction = std::to_string(1000 + ms % 1000).substr(1);
    while (fraction.back() == '0') fraction.pop_back();
    text += "," + fraction;
  }
  return text + " s";
}

// Text from outside (a server's message, an address) made fit to show.
std::string shown(std::string_view text, std::size_t limit = 200) {
  return shown_text(text, limit);
}

// The characters HTTP allows in a token; used for the method and header names.
bool is_token(std::string_view text) {
  if (text.empty()) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return std::isalnum(byte) ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

// Where a request goes, read from its URL.
struct Target {
  std::string scheme;
  std::string host;
  std::string port;
  bool operator==(const Target&) const = default;
};

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// Spaces and control bytes are refused before libcurl sees the URL.
std::optional<Target> parse_target(const std::string& url) {
  for (char c : url) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7F) return std::nullopt;
  }
  std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  Target target;
  const auto part = [&](CURLUPart which, std::string& out, unsigned flags) {
    char* value = nullptr;
    if (curl_url_get(handle.get(), which, &value, flags) != CURLUE_OK) return false;
    out = value;
    curl_free(value);
    return true;
  };
  if (!part(CURLUPART_SCHEME, target.scheme, 0) || !part(CURLUPART_HOST, target.host, 0) ||
      !part(CURLUPART_PORT, target.port, CURLU_DEFAULT_PORT)) {
    return std::nullopt;
  }
  // Lower case, so that case alone never makes two targets differ.
  target.scheme = ascii_lower(target.scheme);
  target.host = ascii_lower(target.host);
  if (target.scheme != "http" && target.scheme != "https") return std::nullopt;
  // Brackets are stripped, leaving the bare IPv6 address that inet_pton reads and url_host
  // brackets again.
  if (target.host.size() > 2 && target.host.front() == '[') {
    target.host = target.host.substr(1, target.host.size() - 2);
  }
  return target;
}

bool is_loopback_host(const std::string& host) {
  if (host == "localhost") return true;
  in_addr v4{};
  // Any 127.x.y.z address: its top byte, once in host order, is 127.
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return ::inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

std::optional<HttpError> check_headers(const std::vector<HttpHeader>& headers) {
  for (const HttpHeader& header : headers) {
    // A CR, LF or NUL in a value would split or cut the header line.
    const bool fits = is_token(header.name) &&
                      std::none_of(header.value.begin(), header.value.end(),
                                   [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
    // The value is never shown: it may be a key.
    if (!fits)
      return error(Kind::InvalidRequest, "en-tête « " + shown(header.name) + " » invalide");
  }
  return std::nullopt;
}

// One exchange: the callbacks' state.
struct Exchange {
  CURL* curl = nullptr;
  const HttpStreamHandlers* handlers = nullptr;
  const HttpOptions* options = nullptr;
  bool follow = false;  // a redirect answer is read past, to be followed
  HttpHead head;
  bool head_done = false;
  bool redirected = false;  // the answer is a redirect to follow
  std::size_t body_bytes = 0;
  std::optional<HttpError> failure;  // from a handler or a cap
};

HttpError too_large(std::size_t cap) {
  return error(Kind::TooLarge, "réponse trop longue (plus de " + std::to_string(cap) + " octets)");
}

// libcurl gives one head line per call; returning anything but length aborts the transfer, which
// is how a cap or a handler's error stops it.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  const std::size_t length = size * count;
  std::size_t taken = 0;
  guarded("http header", [&] {
    auto& exchange = *static_cast<Exchange*>(user);
    std::string_view line(data, length);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    taken = length;
    // Once the head is done, further lines are trailers and are ignored.
    if (exchange.head_done) return;  // trailers
    if (line.starts_with("HTTP/")) {
      // A new head; an interim one (100 Continue) before it is forgotten.
      exchange.head = {};
      const std::size_t space = line.find(' ');
      if (space != std::string_view::npos) {
        std::string_view rest = line.substr(space + 1);
        const std::size_t reason = rest.find(' ');
        if (reason != std::string_view::npos) exchange.head.reason = shown(rest.substr(reason + 1));
        int status = 0;
        // Up to three digits before the reason: "HTTP/1.1 404 Not Found" leaves rest "404 Not
        // Found", reason at 3, status 404; with no reason, min keeps three.
        for (char c : rest.substr(0, std::min<std::size_t>(reason, 3))) {
          if (!std::isdigit(static_cast<unsigned char>(c))) break;
          status = status * 10 + (c - '0');
        }
        exchange.head.status = status;
      }
      return;
    }
    if (!line.empty()) {
      const std::size_t colon = line.find(':');
      // A line that opens with a space or tab, or has no colon, is dropped.
      if (colon != std::string_view::npos && line.front() != ' ' && line.front() != '\t') {
        exchange.head.headers.push_back({std::string(line.substr(0, colon)),
                                         std::string(trim_white_space(line.substr(colon + 1)))});
      }
      return;
    }
    // libcurl's own reading of the status: that of the server's answer, never that of a
    // proxy's tunnel (whose head is not handed here).
    long code = 0;
    curl_easy_getinfo(exchange.curl, CURLINFO_RESPONSE_CODE, &code);
    // Only a plausible code replaces the one read from the status line.
    if (code > 0 && code < 1000) exchange.head.status = static_cast<int>(code);
    // An interim 1xx head is not done: the next "HTTP/" line resets it.
    if (exchange.head.status >= 100 && exchange.head.status < 200) return;
    exchange.head_done = true;
    const int status = exchange.head.status;
    // A redirect to follow bypasses the cap and the head handler; its body is read and dropped in
    // on_body.
    if (exchange.follow && status >= 300 && status < 400 && exchange.head.header("location")) {
      exchange.redirected = true;
      return;
    }
    // A body announced past the cap is refused before any of it is taken.
    const std::size_t cap = exchange.options->max_body;
    if (const auto length = exchange.head.header("content-length"); cap != 0 && length) {
      std::uint64_t declared = 0;
      bool number = !length->empty();
      for (char c : *length) {
        // The bound keeps declared * 10 + 9 within 64 bits; any non-digit or overflow leaves the
        // value unused, and the body is then capped as it comes. With a cap of 1000, "5000" is
        // refused here.
        if (c < '0' || c > '9' || declared > (UINT64_MAX - 9) / 10) {
          number = false;
          break;
        }
        declared = declared * 10 + static_cast<std::uint64_t>(c - '0');
      }
      if (number && declared > cap) {
        exchange.failure = too_large(cap);
        taken = 0;
        return;
      }
    }
    // The head handler sees only the final head, once; its error aborts as the cap does.
    if (exchange.handlers->head) {
      exchange.failure = exchange.handlers->head(exchange.head);
      if (exchange.failure) taken = 0;
    }
  });
  return taken;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  const std::size_t length = size * count;
  std::size_t taken = 0;
  guarded("http body", [&] {
    auto& exchange = *static_cast<Exchange*>(user);
    // Counted before the check: with a cap of 10, chunks of 6 and 6 reach 12, and nothing of the
    // second is passed on.
    exchange.body_bytes += length;
    if (exchange.redirected) {
      // A redirect's body past kMaxRedirectBody is refused, which aborts the transfer.
      if (exchange.body_bytes <= kMaxRedirectBody) taken = length;
      return;
    }
    const std::size_t cap = exchange.options->max_body;
    if (cap != 0 && exchange.body_bytes > cap) {
      exchange.failure = too_large(cap);
      return;
    }
    // A handler's error is kept and the chunk refused, ending the transfer; the failure then takes
    // precedence in http_stream.
    if (exchange.handlers->body) exchange.failure = exchange.handlers->body({data, length});
    if (!exchange.failure) taken = length;
  });
  return taken;
}

HttpError certificate_error(long verify_result, const std::string& host) {
  std::string why;
  switch (verify_result) {
    // libcurl checks the name itself once the chain is trusted, and then reports the
    // unspecified error.
    case X509_V_OK:
    case X509_V_ERR_UNSPECIFIED:
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      why = "il est établi pour un autre nom";
      break;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      why = "autorité de certification inconnue";
      break;
    case X509_V_ERR_CERT_HAS_EXPIRED:
      why = "il a expiré";
      break;
    case X509_V_ERR_CERT_NOT_YET_VALID:
      why = "il n'est pas encore valable";
      break;
    default:
      // Unlisted results show the OpenSSL number as it is.
      why = "vérification impossible (" + std::to_string(verify_result) + ")";
      break;
  }
  return error(Kind::Certificate, "certificat de " + host + " refusé : " + why);
}

HttpError transfer_error(CURLcode code, CURL* curl, const Target& target,
                         const HttpOptions& options, Clock::duration elapsed) {
  const std::string& host = target.host;
  // url_host brackets an IPv6 host so that its colons stay apart from the port's.
  const std::string place = detail::url_host(host) + ":" + target.port;
  switch (code) {
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return error(Kind::InvalidRequest, "adresse invalide");
    case CURLE_COULDNT_RESOLVE_HOST:
      return error(Kind::NotFound, "serveur " + host + " introuvable");
    case CURLE_COULDNT_CONNECT: {
      long os_error = 0;
      curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &os_error);
      // The system's error tells a refused connection from one that found no route.
      if (os_error == ECONNREFUSED)
        return error(Kind::Refused, "connexion à " + place + " refusée");
      return error(Kind::Unreachable, "connexion à " + place + " impossible");
    }
    case CURLE_OPERATION_TIMEDOUT: {
      curl_off_t connected = 0;
      curl_off_t secured = 0;
      curl_easy_getinfo(curl, CURLINFO_CONNECT_TIME_T, &connected);
      curl_easy_getinfo(curl, CURLINFO_APPCONNECT_TIME_T, &secured);
      // The whole request's bound first: it also ends a connection that takes too long.
      if (options.total_timeout.count() > 0 &&
          elapsed + std::chrono::milliseconds(50) >= options.total_timeout) {
        return error(Kind::TimedOut, "délai de " + seconds_text(options.total_timeout) +
                                         " dépassé pour la requête");
      }
      // No connect time means TCP never connected; for https, no appconnect time means the
      // handshake never finished: either way the connect deadline.
      if (connected == 0 || (target.scheme == "https" && secured == 0)) {
        return error(Kind::TimedOut, place + " ne répond pas (délai de connexion de " +
                                         seconds_text(options.connect_timeout) + " dépassé)");
      }
      // Shown as at least one second, the stall's least length.
      const auto stall = std::max(std::chrono::milliseconds(1000), options.stall_timeout);
      return error(Kind::TimedOut,
                   "le serveur ne répond plus (rien reçu depuis " + seconds_text(stall) + ")");
    }
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_INITFAILED:
      return error(Kind::Tls, "échec de la négociation TLS avec " + host);
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE: {
      long verify_result = 0;
      curl_easy_getinfo(curl, CURLINFO_SSL_VERIFYRESULT, &verify_result);
      return certificate_error(verify_result, host);
    }
    case CURLE_GOT_NOTHING:
      return error(Kind::Interrupted, "le serveur a fermé la connexion sans répondre");
    case CURLE_PARTIAL_FILE:
      return error(Kind::Interrupted, "réponse incomplète : connexion interrompue");
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      return error(Kind::Interrupted, "connexion interrompue");
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return error(Kind::Malformed, "réponse illisible du serveur " + host);
    case CURLE_OUT_OF_MEMORY:
      return error(Kind::Other, "client HTTP indisponible");
    default:
      return error(Kind::Other, "échec de la requête HTTP (code " +
                                    std::to_string(static_cast<int>(code)) + ")");
  }
}

// POSTFIELDS does not copy: the body must outlive perform, which it does, pointing into the
// request or the caller's no_body.
void set_method_and_body(CURL* curl, const std::string& method, const std::string& body) {
  if (!body.empty()) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    // With a body libcurl sends POST; any other method is named through CUSTOMREQUEST.
    if (method != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (method == "POST") {
    // An empty POST sets empty fields, so the request is a POST of length zero.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
  } else {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
}

}  // namespace

// The first header of that name, compared without case.
std::optional<std::string> HttpHead::header(std::string_view name) const {
  for (const HttpHeader& header : headers) {
    if (ascii_iequals(header.name, name)) return header.value;
  }
  return std::nullopt;
}

std::optional<HttpError> http_stream(const HttpRequest& request, const HttpOptions& options,
                                     const HttpStreamHandlers& handlers, std::stop_token stop,
                                     HttpHead* head_out) {
  if (!is_token(request.method)) return error(Kind::InvalidRequest, "méthode HTTP invalide");
  if (auto bad = check_headers(request.headers)) return bad;
  std::string url = request.url;
  std::string method = request.method;
  // A pointer, so a 301, 302 or 303 can switch to no_body without a copy; both outlive every hop.
  const std::string* body = &request.body;
  const std::string no_body;
  // One start for all hops: total_timeout bounds the whole call.
  const Clock::time_point start = Clock::now();
  for (int hop = 0;; ++hop) {
    const std::optional<Target> target = parse_target(url);
    if (!target) {
      if (shown(url).empty()) return error(Kind::InvalidRequest, "adresse manquante");
      return error(Kind::InvalidRequest, "adresse invalide : « " + shown(url) + " »");
    }
    detail::EasyHandle curl = detail::new_easy();
    detail::HeaderList header_lines;
    // "Expect:" with no value keeps libcurl from adding its own Expect header.
    if (!curl || !detail::append(header_lines, "Expect:")) {
      return error(Kind::Other, "client HTTP indisponible");
    }
    for (const HttpHeader& header : request.headers) {
      // libcurl drops a header written "Name:" with no value; "Name;" sends it empty.
      const std::string line =
          header.value.empty() ? header.name + ";" : header.name + ": " + header.value;
      if (!detail::append(header_lines, line))
        return error(Kind::Other, "client HTTP indisponible");
    }
    detail::Deadlines deadlines{options.connect_timeout, options.stall_timeout, {}};
    if (options.total_timeout.count() > 0) {
      const auto left = options.total_timeout -
                        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
      // Each hop gets what is left of the whole bound, at least 1 ms since zero means none: with
      // 30 s in all and 28 s spent, the next hop gets 2 s.
      deadlines.total = std::max(std::chrono::milliseconds(1), left);
    }
    CURL* handle = curl.get();
    detail::configure_transfer(handle, deadlines);
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    // libcurl's own following is off: the loop follows, so each hop's target is checked first.
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    // The proxy variables of the environment never apply to this machine: a request to it
    // stays on it, as the assistant tells the user.
    if (is_loopback_host(target->host)) curl_easy_setopt(handle, CURLOPT_PROXY, "");
    // Only the server's answer reaches the header callback, not an HTTPS proxy's tunnel.
    curl_easy_setopt(handle, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, header_lines.get());
    set_method_and_body(handle, method, *body);
    Exchange exchange;
    exchange.curl = handle;
    exchange.handlers = &handlers;
    exchange.options = &options;
    // Without SameHost, a 3xx is handed to the handlers as any other answer.
    exchange.follow = options.redirects == Redirects::SameHost;
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &exchange);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &exchange);

    const detail::Outcome outcome = detail::perform(handle, stop);
    // The head is given out whenever the final one came, even when an error follows.
    if (head_out && exchange.head_done) *head_out = exchange.head;
    // Order matters: a stop first, then a handler's or the cap's error, which would otherwise
    // surface as libcurl's code for the refused write, then that code.
    if (outcome.stopped) return error(Kind::Stopped, "requête interrompue");
    if (exchange.failure) return exchange.failure;
    if (outcome.code != CURLE_OK) {
      return transfer_error(outcome.code, handle, *target, options, Clock::now() - start);
    }
    if (!exchange.redirected) return std::nullopt;

    char* location = nullptr;
    // libcurl resolves the Location header against the current URL, so a relative one arrives
    // whole.
    curl_easy_getinfo(handle, CURLINFO_REDIRECT_URL, &location);
    const std::string next = location ? location : "";
    const std::optional<Target> next_target = parse_target(next);
    if (!next_target || !(*next_target == *target)) {
      return error(Kind::Redirect, "redirection vers un autre serveur refusée : « " +
                                       shown(next_target ? detail::url_host(next_target->host) +
                                                               ":" + next_target->port
                                                         : next) +
                                       " »");
    }
    if (hop + 1 >= kMaxRedirects) return error(Kind::Redirect, "trop de redirections");
    const int status = exchange.head.status;
    // 301, 302 and 303 become a GET without body, unless the method is HEAD; 307 and 308 keep
    // method and body.
    if ((status == 301 || status == 302 || status == 303) && method != "HEAD") {
      method = "GET";
      body = &no_body;
    }
    url = next;
  }
}

HttpResponse http_fetch(const HttpRequest& request, const HttpOptions& options,
                        std::stop_token stop) {
  HttpResponse response;
  HttpStreamHandlers handlers;
  // Every chunk is appended; only options.max_body bounds the string.
  handlers.body = [&](std::string_view piece) -> std::optional<HttpError> {
    response.body.append(piece);
    return std::nullopt;
  };
  response.error = http_stream(request, options, handlers, std::move(stop), &response.head);
  return response;
}

bool is_loopback_url(const std::string& url) {
  const std::optional<Target> target = parse_target(url);
  return target && is_loopback_host(target->host);
}

// libcurl's normal form of an http or https URL; nullopt for any other.
std::optional<std::string> resolved_url(const std::string& url) {
  if (!parse_target(url)) return std::nullopt;
  std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
  char* text = nullptr;
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK ||
      curl_url_get(handle.get(), CURLUPART_URL, &text, 0) != CURLUE_OK) {
    return std::nullopt;
  }
  std::string resolved = text;
  curl_free(text);
  return resolved;
}

std::string http_status_text(const HttpHead& head, std::string_view body) {
  std::string text = "le serveur a répondu " + std::to_string(head.status);
  if (!head.reason.empty()) text += " (" + head.reason + ")";
  std::string message;
  // Only the first 64 KiB is parsed; the message is taken from error.message, then a string error,
  // then a string message, so {"error":{"message":"x"}} gives "x".
  if (std::optional<Json> value = parse_json(body.substr(0, 64 * 1024));
      value && value->is_object()) {
    const auto string_at = [](const Json& object, const char* name) -> std::string {
      const auto found = object.find(name);
      return found != object.end() && found->is_string() ? found->get<std::string>() : "";
    };
    if (const auto inner = value->find("error"); inner != value->end() && inner->is_object()) {
      message = string_at(*inner, "message");
    }
    if (message.empty()) message = string_at(*value, "error");
    if (message.empty()) message = string_at(*value, "message");
  } else if (ascii_lower(head.header("content-type").value_or("")).starts_with("text/plain")) {
    // For plain text, its first line.
    message = std::string(body.substr(0, body.find('\n')));
  }
  // Made fit to show and cut to 200 bytes; an empty message adds nothing.
  message = shown(message);
  if (!message.empty()) text += " : " + message;
  return text;
}

}  // namespace ovmail::net
