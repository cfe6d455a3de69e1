#pragma once

#include <cassert>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace ovmail::imap {

// Why a step of the client failed. The kind decides the text the user sees.
enum class ErrorKind { Io, Bad, No, ConnectionLost, Parse, Validate, TooLarge, TimedOut };

// TimedOut details: the server went silent, or kept the command past its total bound.
inline constexpr std::string_view kSilent = "silent";
inline constexpr std::string_view kOvertime = "overtime";
// TooLarge detail beside the reader's: more untagged data than one command may take.
inline constexpr std::string_view kTooMuchData = "too much data";

struct Failure {
  Failure() = default;
  Failure(ErrorKind kind_, std::string detail_ = {}, std::uint64_t bound_ = 0)
      : kind(kind_), detail(std::move(detail_)), bound(bound_) {}

  ErrorKind kind = ErrorKind::Io;
  // The server's or the system's words; for TooLarge and TimedOut, which bound was passed.
  std::string detail;
  // TooLarge: the bound in bytes; TimedOut: in milliseconds.
  std::uint64_t bound = 0;
  // Who the texts of the connection's own failures (TooLarge, TimedOut) name: the owner (an
  // account's name) and the server, when known.
  std::string owner;
  std::string server;

  // The client's text as it reaches the user: "io: ...", "no response: ...", ...
  std::string text() const;
  bool operator==(const Failure&) const = default;
};

Failure io_error(std::string detail);
Failure validate_error(char refused);

// Marks the error alternative of a Result, so that Result<std::string> stays unambiguous.
template <typename E>
struct Unexpected {
  E error;
};
template <typename E>
Unexpected<std::decay_t<E>> fail(E&& error) {
  return {std::forward<E>(error)};
}

// A value or an error; the small part of std::expected this code needs.
template <typename T, typename E = Failure>
class [[nodiscard]] Result {
 public:
  Result(T value) : m_state(std::in_place_index<0>, std::move(value)) {}
  template <typename U>
  Result(Unexpected<U> failure) : m_state(std::in_place_index<1>, std::move(failure.error)) {}

  bool has_value() const { return m_state.index() == 0; }
  explicit operator bool() const { return has_value(); }
  T& value() & { return std::get<0>(m_state); }
  const T& value() const& { return std::get<0>(m_state); }
  T&& value() && { return std::get<0>(std::move(m_state)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const E& error() const { return std::get<1>(m_state); }
  E& error() { return std::get<1>(m_state); }

 private:
  std::variant<T, E> m_state;
};

template <typename E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  template <typename U>
  Result(Unexpected<U> failure) : m_error(std::move(failure.error)), m_failed(true) {}

  bool has_value() const { return !m_failed; }
  explicit operator bool() const { return has_value(); }
  const E& error() const { return m_error; }
  E& error() { return m_error; }

 private:
  E m_error{};
  bool m_failed = false;
};

using Status = Result<void>;

template <typename T, typename E>
T release_value(Result<T, E>& result) {
  return std::move(result.value());
}
template <typename E>
void release_value(Result<void, E>&) {}

}  // namespace ovmail::imap

// Ends the enclosing function with the error of a failed Result, else yields its value; the
// one propagation helper (a GNU statement expression, which g++ and clang both accept). Use it
// only as a whole statement or initializer: clang skips the destructors of temporaries that an
// enclosing expression built before the early return.
#define OVM_TRY(expr)                                                  \
  ({                                                                   \
    auto ovm_try_result_ = (expr);                                     \
    if (!ovm_try_result_) {                                            \
      return ::ovmail::imap::fail(std::move(ovm_try_result_.error())); \
    }                                                                  \
    ::ovmail::imap::release_value(ovm_try_result_);                    \
  })
