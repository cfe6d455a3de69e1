#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <stop_token>
#include <type_traits>

namespace ovmail {

// The outcome of work that ran elsewhere, handed to its continuation: calling it returns the
// work's value or rethrows the exception the work ended with. Called once.
template <class T>
using Settled = std::function<T()>;

// What asynchronous work calls when it is over, exactly once, on the thread that finished it.
template <class T>
using Done = std::function<void(Settled<T>)>;

// Runs `f` now and keeps its value or its exception.
template <class F>
auto settle(F&& f) -> Settled<std::invoke_result_t<F&>> {
  using T = std::invoke_result_t<F&>;
  try {
    auto value = std::make_shared<T>(f());
    return [value]() -> T { return std::move(*value); };
  } catch (...) {
    auto error = std::current_exception();
    return [error]() -> T { std::rethrow_exception(error); };
  }
}

// Work given up because the program stops. It is no user's error: the dispatcher answers it
// with the internal-error text, and nobody is left to read that answer.
class Stopped : public std::runtime_error {
 public:
  Stopped() : std::runtime_error("stopped") {}
};

inline void throw_if_stopped(const std::stop_token& stop) {
  if (stop.stop_requested()) throw Stopped();
}

}  // namespace ovmail
