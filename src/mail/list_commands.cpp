/*
 * Both commands do their IMAP work through with_session, write the result into the account's
 * cache, and only then turn it into JSON. fetch_recent_summaries selects the folder and turns its
 * message count and the limit into a sequence range. It fetches the summaries by sequence number
 * and sorts them newest first.
 */
#include "mail/list_commands.h"

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "imap/client.h"
#include "mail/cache.h"
#include "mail/folders.h"
#include "mail/session.h"
#include "mail/summary_fetch.h"

namespace ovmail::mail {

std::vector<Summary> fetch_recent_summaries(AccountSlot& slot, const std::string& folder,
                                            std::uint32_t limit) {
  auto exists = select_folder(slot, folder);
  if (!exists) throw Error(exists.error());
  auto range = recent_range(*exists, limit);
  // When recent_range yields no range, no FETCH is sent and the answer is an empty list.
  if (!range) return {};
  auto fetched = fetch_summaries(*slot.session, imap::FetchBy::Sequence, *range);
  if (!fetched) throw Error(fetched.error().text());
  std::vector<Summary> summaries = std::move(fetched->summaries);
  sort_newest_first(summaries);
  return summaries;
}

Json folders(AccountSlot& slot, const std::string& account, const std::stop_token& stop) {
  auto list = with_session(slot, stop, [](AccountSlot& s) { return list_folders(s); });
  store_cached_folders(account, list);
  return folders_to_json(list);
}

Json messages(AccountSlot& slot, const std::string& account, const std::string& folder,
              std::optional<std::uint32_t> limit, const std::stop_token& stop) {
  auto summaries = with_session(slot, stop, [&](AccountSlot& s) {
    // With no limit given, the newest 150 messages are asked for.
    return fetch_recent_summaries(s, folder, limit.value_or(150));
  });
  Json list = summaries_to_json(summaries);
  // Any file that store_answered_summaries reports is recorded in the slot's unsynced list.
  if (auto file = store_answered_summaries(account, folder, list)) {
    slot.unsynced.push_back(std::move(*file));
  }
  return list;
}

}  // namespace ovmail::mail
