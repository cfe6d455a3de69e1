/*
 * Parses an IMAP sequence set into sorted ranges that neither overlap nor touch, or into a flag
 * naming every message when any item is not a plain positive number. contains then answers by
 * binary search over those ranges, and size answers by adding up their lengths.
 */
#include "imap/sequence_set.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>

namespace ovmail::imap {
namespace {

std::optional<std::uint32_t> number_of(std::string_view text) {
  std::uint32_t number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  // The whole text must be consumed and zero is refused, so "*", "" and "3x" all fail and make the
  // set name every message.
  if (error != std::errc() || end != text.data() + text.size() || number == 0) return std::nullopt;
  return number;
}

}  // namespace

SequenceSet::SequenceSet(std::string_view set) {
  while (!m_every) {
    const std::size_t comma = set.find(',');
    const std::string_view item = set.substr(0, comma);
    const std::size_t colon = item.find(':');
    const auto first = number_of(item.substr(0, colon));
    const auto last = colon == std::string_view::npos ? first : number_of(item.substr(colon + 1));
    if (!first || !last) {
      m_every = true;
      break;
    }
    // A reversed range such as "5:2" is stored as (2, 5).
    m_ranges.emplace_back(std::min(*first, *last), std::max(*first, *last));
    if (comma == std::string_view::npos) break;
    set.remove_prefix(comma + 1);
  }
  std::sort(m_ranges.begin(), m_ranges.end());
  std::vector<std::pair<std::uint32_t, std::uint32_t>> apart;
  for (const auto& range : m_ranges) {
    // The widening to 64 bits keeps a range ending at the largest 32-bit value from wrapping.
    // Ranges that touch are merged as well, so (1,3) and (4,6) become (1,6).
    if (!apart.empty() && range.first <= apart.back().second + std::uint64_t{1}) {
      apart.back().second = std::max(apart.back().second, range.second);
    } else {
      apart.push_back(range);
    }
  }
  m_ranges = std::move(apart);
}

bool SequenceSet::contains(std::uint32_t number) const {
  if (m_every) return number > 0;
  auto after = std::upper_bound(m_ranges.begin(), m_ranges.end(),
                                std::pair(number, std::numeric_limits<std::uint32_t>::max()));
  // The probe (number, max) sorts after every range starting at or before number. For ranges
  // (1,6),(10,12) and number 11, after is end, and prev gives (10,12), which holds 11.
  return after != m_ranges.begin() && std::prev(after)->second >= number;
}

std::uint64_t SequenceSet::size() const {
  if (m_every) return std::numeric_limits<std::uint32_t>::max();
  std::uint64_t count = 0;
  for (const auto& [first, last] : m_ranges) count += std::uint64_t{last} - first + 1;
  return count;
}

}  // namespace ovmail::imap
