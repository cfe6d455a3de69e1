#pragma once

#include <chrono>
#include <cstddef>
#include <span>
#include <string_view>

#include "imap/result.h"

namespace ovmail::imap {

// A byte stream with a deadline on each read and write; the client's only view of the network.
class Stream {
 public:
  struct Read {
    enum class End { None, Closed, TimedOut };
    std::size_t size = 0;  // bytes read, when end is None
    End end = End::None;
  };

  virtual ~Stream() = default;
  // Waits up to `timeout` for at least one byte.
  virtual Result<Read> read_some(std::span<char> buffer, std::chrono::milliseconds timeout) = 0;
  // Writes every byte, failing when no progress is made for `timeout`.
  virtual Status write_all(std::string_view bytes, std::chrono::milliseconds timeout) = 0;
  // Ends the stream from any thread: a read waiting elsewhere returns Closed at once.
  virtual void shutdown() = 0;
};

}  // namespace ovmail::imap
