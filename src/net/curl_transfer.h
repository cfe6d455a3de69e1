#pragma once

// What every libcurl transfer of this library shares: one global set-up, owned handles, TLS
// verification always on, the deadlines, and a run that a stop request ends at once. Private to
// src/net: the public headers stay free of libcurl.

#include <curl/curl.h>

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

namespace ovmail::net::detail {

struct EasyDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

// A new handle (after the library's one global set-up); empty when libcurl cannot make one.
EasyHandle new_easy();

// Appends one line to a list; false when libcurl could not grow it.
bool append(HeaderList& list, const std::string& line);

bool is_ipv6_literal(std::string_view host);
// The host as it goes into a URL: IPv6 literals in brackets.
std::string url_host(std::string_view host);

struct Deadlines {
  // Resolution, TCP connect and the TLS handshake together.
  std::chrono::milliseconds connect{20'000};
  // The longest wait for any byte once connected (whole seconds, at least one).
  std::chrono::milliseconds stall{60'000};
  // The whole transfer; zero for none.
  std::chrono::milliseconds total{0};
};

// No signals, peer and host-name verification on (with SSL_CERT_FILE as the trust store when it
// is set, as for the rest of the program), and the deadlines.
void configure_transfer(CURL* curl, const Deadlines& deadlines);

struct Outcome {
  CURLcode code = CURLE_OK;
  bool stopped = false;   // a stop request ended the transfer
  bool given_up = false;  // the caller's own deadline ended it
};

// Asked about once a second while the transfer runs, waits for an answer included: true ends
// the transfer as a stop does. For deadlines that libcurl cannot tell apart (SMTP's wait for the
// answer to the end of the data).
using GiveUp = std::function<bool()>;

// Runs the transfer. A stop request wakes the wait at once and ends it; the connection is closed
// when the handle goes.
Outcome perform(CURL* curl, const std::stop_token& stop, const GiveUp& give_up = {});

}  // namespace ovmail::net::detail
