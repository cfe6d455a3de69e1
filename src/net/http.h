#pragma once

// The HTTP(S) client, on libcurl: one request per call, its answer read whole under a cap or
// handed over piece by piece as it arrives. TLS is always verified; every wait has a deadline;
// a stop request ends the transfer at once. Failures are French texts, told apart by kind.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace ovmail::net {

struct HttpHeader {
  std::string name;
  std::string value;
  bool operator==(const HttpHeader&) const = default;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;  // http:// or https:// only
  std::vector<HttpHeader> headers;
  std::string body;  // sent when not empty
};

enum class Redirects {
  Answer,    // a redirect is the answer, as any other status
  SameHost,  // followed (at most 5 times) while it stays on the same scheme, host and port;
             // a redirect elsewhere fails
};

struct HttpOptions {
  // Resolution, TCP connect and the TLS handshake together.
  std::chrono::milliseconds connect_timeout{20'000};
  // The longest wait for any byte of the answer (counted in whole seconds).
  std::chrono::milliseconds stall_timeout{60'000};
  // The whole request, body included; zero for none.
  std::chrono::milliseconds total_timeout{0};
  // The most body bytes taken; zero for no cap (a stream's framers still cap each frame).
  std::size_t max_body = 64u << 20;
  Redirects redirects = Redirects::Answer;
};

struct HttpHead {
  int status = 0;
  std::string reason;               // the status line's text, when the server gave one
  std::vector<HttpHeader> headers;  // in the order received; names as sent
  // The first value of a header, its name compared without regard to ASCII case.
  std::optional<std::string> header(std::string_view name) const;
};

struct HttpError {
  enum class Kind {
    InvalidRequest,  // an address or header that cannot be sent as given
    NotFound,        // the host name does not resolve
    Refused,         // nothing listens there
    Unreachable,     // the connection could not be made otherwise
    TimedOut,        // a deadline passed
    Tls,             // the TLS handshake failed
    Certificate,     // the server's certificate was refused
    Interrupted,     // the connection broke before the answer's end
    Malformed,       // not an HTTP answer, or a stream that breaks its own format
    TooLarge,        // past the body cap or a frame cap
    Redirect,        // a redirect that is not followed
    Stopped,         // a stop request ended it
    Other,
  };
  Kind kind = Kind::Other;
  std::string text;
  bool operator==(const HttpError&) const = default;
};

// What a stream's reader is handed. An error returned from either ends the transfer with it.
struct HttpStreamHandlers {
  // Once, when the status and the headers are in (before any body byte).
  std::function<std::optional<HttpError>(const HttpHead&)> head;
  // Each piece of the body, in order, as it arrives (split anywhere).
  std::function<std::optional<HttpError>(std::string_view)> body;
};

// Sends the request and streams its answer. Answers nothing once the whole body was handed
// over, else the failure; `head` (when given) receives the answer's head when one came.
std::optional<HttpError> http_stream(const HttpRequest& request, const HttpOptions& options,
                                     const HttpStreamHandlers& handlers, std::stop_token stop = {},
                                     HttpHead* head = nullptr);

struct HttpResponse {
  HttpHead head;
  std::string body;
  std::optional<HttpError> error;  // set when the answer did not come whole
};

// Sends the request and reads the whole answer, the body under options.max_body.
HttpResponse http_fetch(const HttpRequest& request, const HttpOptions& options,
                        std::stop_token stop = {});

// Whether the address names this machine by a loopback host (localhost, 127.0.0.0/8, ::1) as
// this client reads it. Only such a request stays on the machine: it never goes through a proxy
// that the environment names.
bool is_loopback_url(const std::string& url);

// The address with its dot segments resolved ("/a/b/../c" is "/a/c"), as this client sends it
// and its server reads it; nothing for what is no http(s) address.
std::optional<std::string> resolved_url(const std::string& url);

// "le serveur a répondu 503 (Service Unavailable)", with the server's own message when its
// body gives a short one (a JSON `error`/`message`, or a line of plain text).
std::string http_status_text(const HttpHead& head, std::string_view body);

}  // namespace ovmail::net
