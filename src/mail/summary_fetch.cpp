#include "mail/summary_fetch.h"

#include <algorithm>
#include <span>

#include "mail/session.h"

namespace ovmail::mail {
namespace {

constexpr std::size_t kReadAgainAtOnce = 1000;

void sort_unique(std::vector<std::uint32_t>& numbers) {
  std::sort(numbers.begin(), numbers.end());
  numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
}

}  // namespace

void SummaryCollector::take(imap::FetchData& fetch) {
  m_fetched.highest_sequence = std::max(m_fetched.highest_sequence, fetch.sequence);
  if (fetch.cut) {
    if (fetch.uid) {
      m_uids.push_back(*fetch.uid);
    } else {
      m_numbers.push_back(fetch.sequence);
    }
    return;
  }
  if (auto summary = summary_from_fetch(fetch)) m_fetched.summaries.push_back(std::move(*summary));
}

imap::Status SummaryCollector::read_again(imap::Client& client, bool numbers_hold) {
  sort_unique(m_uids);
  sort_unique(m_numbers);
  if (!numbers_hold) m_numbers.clear();
  std::vector<Summary>& summaries = m_fetched.summaries;
  const auto take_again = [&summaries](imap::FetchData& fetch) {
    if (!fetch.cut) {
      if (auto summary = summary_from_fetch(fetch)) summaries.push_back(std::move(*summary));
    } else if (fetch.uid) {
      // Nothing of it reads: still a row, which the user can open or delete.
      Summary bare;
      bare.uid = *fetch.uid;
      bare.seen = false;
      summaries.push_back(std::move(bare));
    }
  };
  const std::pair<imap::FetchBy, std::vector<std::uint32_t>*> sets[] = {
      {imap::FetchBy::Uid, &m_uids}, {imap::FetchBy::Sequence, &m_numbers}};
  for (const auto& [by, numbers] : sets) {
    // A few at a time: a command line stays far below what servers take (Dovecot: 64 KiB).
    for (std::size_t from = 0; from < numbers->size(); from += kReadAgainAtOnce) {
      const std::span<const std::uint32_t> some(numbers->data() + from,
                                                std::min(kReadAgainAtOnce, numbers->size() - from));
      OVM_TRY(client.fetch_each(by, uid_set_string(some), kBoundedSummaryFetchItems, take_again));
    }
    numbers->clear();
  }
  return {};
}

FetchedSummaries SummaryCollector::finish() && { return std::move(m_fetched); }

imap::Result<FetchedSummaries> fetch_summaries(imap::Client& client, imap::FetchBy by,
                                               std::string_view set) {
  SummaryCollector collector;
  const std::uint64_t expunges = client.expunge_count();
  OVM_TRY(client.fetch_each(by, set, kSummaryFetchItems,
                            [&collector](imap::FetchData& fetch) { collector.take(fetch); }));
  OVM_TRY(collector.read_again(client, client.expunge_count() == expunges));
  return std::move(collector).finish();
}

}  // namespace ovmail::mail
