#include "mail/list_commands.h"

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "imap/client.h"
#include "mail/cache.h"
#include "mail/engine.h"
#include "mail/folders.h"
#include "mail/session.h"

namespace ovmail::mail {

std::vector<Summary> fetch_recent_summaries(AccountSlot& slot, const std::string& folder,
                                           std::uint32_t limit) {
  auto fail = [&](const std::string& text) -> std::vector<Summary> {
    reset_session(slot);
    throw Error(text);
  };
  auto exists = select_folder(slot, folder);
  if (!exists) return fail(exists.error());
  auto range = recent_range(*exists, limit);
  if (!range) return {};
  auto session = ensure_session(slot);
  if (!session) return fail(session.error());
  auto fetched = (*session)->fetch(*range, kSummaryFetchItems);
  if (!fetched) return fail(fetched.error().text());
  std::vector<Summary> summaries;
  summaries.reserve(fetched->size());
  for (const auto& response : *fetched) {
    if (auto summary = summary_from_fetch(response)) summaries.push_back(std::move(*summary));
  }
  sort_newest_first(summaries);
  return summaries;
}

Json folders(Engine& engine, const std::string& account) {
  auto slot = engine.slot(account);
  std::lock_guard lock(slot->lock);
  auto list = list_folders(*slot);
  store_cached_folders(account, list);
  return folders_to_json(list);
}

Json messages(Engine& engine, const std::string& account, const std::string& folder,
              std::optional<std::uint32_t> limit) {
  auto slot = engine.slot(account);
  std::lock_guard lock(slot->lock);
  auto summaries = fetch_recent_summaries(*slot, folder, limit.value_or(150));
  store_cached_summaries(account, folder, summaries);
  return summaries_to_json(summaries);
}

}  // namespace ovmail::mail
