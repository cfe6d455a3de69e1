#pragma once

// The messages a sequence set names ("1:20", "12,15,16", "40:*"): what a FETCH asked for, so
// that its answers can be told from the responses a server adds of its own.

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace ovmail::imap {

class SequenceSet {
 public:
  // A "*" stands for the largest number in use, which only the server knows, and a set that
  // cannot be read is not ours to judge: either names every message.
  explicit SequenceSet(std::string_view set);
  bool contains(std::uint32_t number) const;
  // How many messages it names at most.
  std::uint64_t size() const;

 private:
  std::vector<std::pair<std::uint32_t, std::uint32_t>> m_ranges;  // sorted, apart
  bool m_every = false;
};

}  // namespace ovmail::imap
