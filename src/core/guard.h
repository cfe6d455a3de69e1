#pragma once

#include <exception>
#include <string_view>
#include <utility>

namespace ovmail {

namespace detail {
// Logs that the work named `where` failed, with the exception's text when there is one.
void log_failure(std::string_view where, const char* what) noexcept;
}  // namespace detail

// Runs `f` and keeps any exception from leaving it: C callbacks (GLib, GTK, WebKit,
// libnotify, libcurl) and queued tasks must never let one through, so each runs its body here.
// The failure is logged with `where`, which names the callback or task.
template <class F>
void guarded(std::string_view where, F&& f) noexcept {
  try {
    std::forward<F>(f)();
  } catch (const std::exception& e) {
    detail::log_failure(where, e.what());
  } catch (...) {
    detail::log_failure(where, nullptr);
  }
}

}  // namespace ovmail
