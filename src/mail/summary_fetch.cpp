#include "mail/summary_fetch.h"

#include <algorithm>
#include <span>

#include "core/log.h"
#include "mail/session.h"

namespace ovmail::mail {
namespace {

constexpr std::size_t kReadAgainAtOnce = 1000;

void sort_unique(std::vector<std::uint32_t>& numbers) {
  std::sort(numbers.begin(), numbers.end());
  numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
}

}  // namespace

SummaryCollector::Asked::Asked(imap::FetchBy by, std::string_view set, std::string_view items,
                               bool again)
    : by(by), set(set), items(items), again(again) {}

SummaryCollector::SummaryCollector(imap::FetchBy by, std::string_view set)
    : m_asked(by, set, kSummaryFetchItems, false) {}

bool SummaryCollector::answers(const imap::FetchData& fetch, Asked& asked) {
  const bool by_uid = asked.by == imap::FetchBy::Uid;
  bool first = false;
  if (by_uid && !fetch.uid) {
    // Cut before its UID: it may still be one of ours, but no more of them than were asked.
    first = asked.answered.size() + asked.unnamed < asked.set.size();
    if (first) ++asked.unnamed;
  } else {
    const std::uint32_t number = by_uid ? *fetch.uid : fetch.sequence;
    first = asked.set.contains(number) && asked.answered.insert(number).second;
  }
  // One row per message, whatever number named it; a UID read again was listed when it was
  // first read over.
  if (first && fetch.uid && !(by_uid && asked.again)) first = m_listed.insert(*fetch.uid).second;
  if (!first) ++m_unasked;
  return first;
}

void SummaryCollector::take(imap::FetchData& fetch) { take(fetch, m_asked); }

void SummaryCollector::take(imap::FetchData& fetch, Asked& asked) {
  if (!asked.items.answered_by(fetch)) {
    update(fetch, asked);
    return;
  }
  if (!answers(fetch, asked)) return;
  if (!asked.again) {
    m_fetched.highest_sequence = std::max(m_fetched.highest_sequence, fetch.sequence);
  }
  if (!fetch.cut) {
    if (auto summary = summary_from_fetch(fetch)) {
      add_row(std::move(*summary), fetch.sequence, asked);
    }
  } else if (asked.again) {
    // Nothing of it reads: still a row, which the user can open or delete.
    if (fetch.uid) {
      Summary bare;
      bare.uid = *fetch.uid;
      bare.seen = false;
      add_row(std::move(bare), fetch.sequence, asked);
    }
  } else if (fetch.uid) {
    m_uids.push_back(*fetch.uid);
  } else {
    m_numbers.push_back(fetch.sequence);
  }
}

void SummaryCollector::add_row(Summary summary, std::uint32_t number, Asked& asked) {
  const std::size_t row = m_fetched.summaries.size();
  m_rows[summary.uid] = row;
  asked.rows_by_number[number] = row;
  m_fetched.summaries.push_back(std::move(summary));
}

void SummaryCollector::update(const imap::FetchData& fetch, const Asked& asked) {
  // A number names the message only within the FETCH that answered it (no message goes during
  // one), never within a UID FETCH, during which one may.
  if (!fetch.flags || (!fetch.uid && asked.by == imap::FetchBy::Uid)) return;
  const auto& rows = fetch.uid ? m_rows : asked.rows_by_number;
  const auto row = rows.find(fetch.uid ? *fetch.uid : fetch.sequence);
  if (row != rows.end()) read_flags(m_fetched.summaries[row->second], *fetch.flags);
}

imap::Status SummaryCollector::read_again(imap::Client& client, bool numbers_hold) {
  sort_unique(m_uids);
  sort_unique(m_numbers);
  if (!numbers_hold) m_numbers.clear();
  const std::pair<imap::FetchBy, std::vector<std::uint32_t>*> sets[] = {
      {imap::FetchBy::Uid, &m_uids}, {imap::FetchBy::Sequence, &m_numbers}};
  for (const auto& [by, numbers] : sets) {
    // A few at a time: a command line stays far below what servers take (Dovecot: 64 KiB).
    for (std::size_t from = 0; from < numbers->size(); from += kReadAgainAtOnce) {
      const std::span<const std::uint32_t> some(numbers->data() + from,
                                                std::min(kReadAgainAtOnce, numbers->size() - from));
      const std::string set = uid_set_string(some);
      Asked asked(by, set, kBoundedSummaryFetchItems, true);
      OVM_TRY(client.fetch_each(by, set, kBoundedSummaryFetchItems,
                                [&](imap::FetchData& fetch) { take(fetch, asked); }));
    }
    numbers->clear();
  }
  return {};
}

FetchedSummaries SummaryCollector::finish() && {
  if (m_unasked > 0) {
    log_warning("IMAP FETCH of summaries: " + std::to_string(m_unasked) +
                " response(s) for messages not asked for, or answered twice, left out");
  }
  return std::move(m_fetched);
}

imap::Result<FetchedSummaries> fetch_summaries(imap::Client& client, imap::FetchBy by,
                                               std::string_view set) {
  SummaryCollector collector(by, set);
  const std::uint64_t expunges = client.expunge_count();
  OVM_TRY(client.fetch_each(by, set, kSummaryFetchItems,
                            [&collector](imap::FetchData& fetch) { collector.take(fetch); }));
  OVM_TRY(collector.read_again(client, client.expunge_count() == expunges));
  return std::move(collector).finish();
}

}  // namespace ovmail::mail
