#pragma once

// Summaries read so that no one message stops a list: each answer becomes a summary as it
// comes, and a message whose answer passes a bound of the client (a long header field, an
// envelope of thousands of addresses, what a command may hold) is read again with bounded items
// only and listed with what reads, while the others go on. A response for a message the FETCH
// did not name, or a second one for a message, is no summary and is never read again: a server
// that adds thousands makes no rows and no commands. An update the server sends on its own
// (flags changed elsewhere, labels, a thread id), before or instead of an answer, is no answer:
// it makes no row, and its flags replace those of a row already made.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "imap/client.h"
#include "imap/result.h"
#include "imap/sequence_set.h"
#include "mail/summary.h"

namespace ovmail::mail {

struct FetchedSummaries {
  std::vector<Summary> summaries;      // in the order of the answers, those read again last
  std::uint32_t highest_sequence = 0;  // the highest message number answered, read over or not
};

// Takes the FETCH responses of summaries: a summary for each answer, or a message to read
// again; the flags of an update for a row.
class SummaryCollector {
 public:
  // For the responses to a FETCH of `set` with kSummaryFetchItems, message numbers or UIDs as
  // `by` says.
  SummaryCollector(imap::FetchBy by, std::string_view set);

  // Every FETCH response of the command: answers and updates alike.
  void take(imap::FetchData& fetch);
  // Whether a message was read over and waits to be read again.
  bool read_over() const { return !m_uids.empty() || !m_numbers.empty(); }
  // Reads those messages again on the folder still selected with kBoundedSummaryFetchItems;
  // those named by number only when no message went from the folder since they were answered.
  // A message past even those bounds is listed by its UID alone.
  imap::Status read_again(imap::Client& client, bool numbers_hold);
  // Logs, in one line, how many responses it left out.
  FetchedSummaries finish() &&;

 private:
  // What one FETCH command asked for, and what it answered so far.
  struct Asked {
    Asked(imap::FetchBy by, std::string_view set, std::string_view items, bool again);
    imap::FetchBy by;
    imap::SequenceSet set;
    imap::AnswerItems items;
    std::unordered_set<std::uint32_t> answered;  // numbers of `by`
    std::uint64_t unnamed = 0;                   // answers cut before their UID, in a UID FETCH
    bool again = false;                          // reads messages read over once already
    // The rows its answers made, by message number: an update of this command may name its
    // message by number alone.
    std::unordered_map<std::uint32_t, std::size_t> rows_by_number;
  };
  // Whether `fetch` is the first answer for a message `asked` names; counts it left out if not.
  bool answers(const imap::FetchData& fetch, Asked& asked);
  // Takes one response of the command `asked`: an answer, or an update of the server's own.
  void take(imap::FetchData& fetch, Asked& asked);
  void add_row(Summary summary, std::uint32_t number, Asked& asked);
  // The flags of an update go to the row of its message, when its answer came before it.
  void update(const imap::FetchData& fetch, const Asked& asked);

  FetchedSummaries m_fetched;
  Asked m_asked;
  std::unordered_set<std::uint32_t> m_listed;             // UIDs listed or waiting to be read again
  std::unordered_map<std::uint32_t, std::size_t> m_rows;  // UID to its row
  std::vector<std::uint32_t> m_uids;                      // read over, named by UID
  std::vector<std::uint32_t> m_numbers;                   // read over, named by number only
  std::uint64_t m_unasked = 0;
};

// The summaries of `set` (message numbers, or UIDs) of the folder selected on `client`.
imap::Result<FetchedSummaries> fetch_summaries(imap::Client& client, imap::FetchBy by,
                                               std::string_view set);

}  // namespace ovmail::mail
