#include "net/curl_transfer.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>

#include "core/guard.h"

namespace ovmail::net::detail {
namespace {

struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};

struct Watch {
  const std::stop_token& stop;
  const GiveUp& give_up;
  bool gave_up = false;
};

// Called on every step of the transfer, waits included: a stop aborts it from inside, so that
// the transfer ends as done. A handle taken out of a running transfer would first say goodbye
// to the peer (SMTP's QUIT) and wait for its answer, which a silent server never gives.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& watch = *static_cast<Watch*>(user);
  if (watch.stop.stop_requested() || watch.gave_up) return 1;
  if (watch.give_up) {
    guarded("transfer deadline", [&] { watch.gave_up = watch.give_up(); });
  }
  return watch.gave_up ? 1 : 0;
}

}  // namespace

EasyHandle new_easy() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  return EasyHandle(curl_easy_init());
}

bool append(HeaderList& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (!grown) return false;
  (void)list.release();
  list.reset(grown);
  return true;
}

bool is_ipv6_literal(std::string_view host) {
  if (host.find(':') == std::string_view::npos) return false;
  return std::all_of(host.begin(), host.end(), [](char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
  });
}

std::string url_host(std::string_view host) {
  return is_ipv6_literal(host) ? "[" + std::string(host) + "]" : std::string(host);
}

void configure_transfer(CURL* curl, const Deadlines& deadlines) {
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  // The trust store the rest of the program uses: OpenSSL's, which SSL_CERT_FILE replaces.
  if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) {
    curl_easy_setopt(curl, CURLOPT_CAINFO, file);
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  }
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(deadlines.connect.count()));
  // libcurl checks the speed once a second: a stall is counted in whole seconds.
  const long stall_seconds =
      std::max(1L, static_cast<long>((deadlines.stall.count() + 999) / 1000));
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, stall_seconds);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(deadlines.total.count()));
}

Outcome perform(CURL* curl, const std::stop_token& stop, const GiveUp& give_up) {
  Outcome outcome;
  Watch watch{stop, give_up};
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!multi || curl_multi_add_handle(multi.get(), curl) != CURLM_OK) {
    outcome.code = CURLE_OUT_OF_MEMORY;
    return outcome;
  }
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &watch);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  {
    // Declared after the multi handle, so that it is gone before the handle is.
    std::stop_callback wake(stop, [&] { curl_multi_wakeup(multi.get()); });
    int running = 1;
    int steps_after_stop = 0;
    while (running > 0) {
      // The abort above ends the transfer within a step or two; past that, give up on it.
      if (stop.stop_requested() && ++steps_after_stop > 3) {
        outcome.stopped = true;
        break;
      }
      if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
        outcome.code = CURLE_OUT_OF_MEMORY;
        break;
      }
      if (running == 0) break;
      if (curl_multi_poll(multi.get(), nullptr, 0, stop.stop_requested() ? 100 : 1000, nullptr) !=
          CURLM_OK) {
        outcome.code = CURLE_OUT_OF_MEMORY;
        break;
      }
    }
  }
  if (stop.stop_requested()) outcome.stopped = true;
  outcome.given_up = watch.gave_up;
  if (!outcome.stopped && outcome.code == CURLE_OK) {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi.get(), &left)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == curl) {
        outcome.code = message->data.result;
      }
    }
  }
  curl_multi_remove_handle(multi.get(), curl);
  // The watch lives only as long as this call.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 1L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, nullptr);
  return outcome;
}

}  // namespace ovmail::net::detail
