#pragma once

// Summaries read so that no one message stops a list: each answer becomes a summary as it
// comes, and a message whose answer passes a bound of the client (a long header field, an
// envelope of thousands of addresses, what a command may hold) is read again with bounded items
// only and listed with what reads, while the others go on.

#include <cstdint>
#include <string_view>
#include <vector>

#include "imap/client.h"
#include "imap/result.h"
#include "mail/summary.h"

namespace ovmail::mail {

struct FetchedSummaries {
  std::vector<Summary> summaries;      // in the order of the answers, those read again last
  std::uint32_t highest_sequence = 0;  // the highest message number answered, read over or not
};

// Takes the FETCH answers of summaries: a summary for each, or a message to read again.
class SummaryCollector {
 public:
  void take(imap::FetchData& fetch);
  // Whether a message was read over and waits to be read again.
  bool read_over() const { return !m_uids.empty() || !m_numbers.empty(); }
  // Reads those messages again on the folder still selected with kBoundedSummaryFetchItems;
  // those named by number only when no message went from the folder since they were answered.
  // A message past even those bounds is listed by its UID alone.
  imap::Status read_again(imap::Client& client, bool numbers_hold);
  FetchedSummaries finish() &&;

 private:
  FetchedSummaries m_fetched;
  std::vector<std::uint32_t> m_uids;     // read over, named by UID
  std::vector<std::uint32_t> m_numbers;  // read over, named by number only
};

// The summaries of `set` (message numbers, or UIDs) of the folder selected on `client`.
imap::Result<FetchedSummaries> fetch_summaries(imap::Client& client, imap::FetchBy by,
                                               std::string_view set);

}  // namespace ovmail::mail
