#pragma once

// Searching one folder, and every folder of every account.

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "core/async.h"
#include "core/json.h"
#include "imap/command.h"
#include "mail/summary.h"

namespace ovmail::mail {

struct AccountSlot;
class Engine;
}  // namespace ovmail::mail

namespace ovmail {
class WorkerPool;
}

namespace ovmail::mail {

// One result of the search of every account.
struct SearchHit {
  std::string account;
  std::string folder;
  Summary summary;
};

// The UID SEARCH criteria: the text in the subject, sender, recipients or body; "CHARSET
// UTF-8" first when it is not ASCII. The text goes through the quoting helper (a literal when
// it holds 8-bit bytes), so a line break is refused before anything is sent.
imap::Arguments search_criteria(const std::string& text);

// The newest `limit` matches of one folder, newest first. Runs inside with_session; throws
// ovmail::Error.
std::vector<Summary> search_folder(AccountSlot& slot, const std::string& folder,
                                   const std::string& text, std::uint32_t limit);

// The same for several folders of one account, pipelined: every SELECT and SEARCH in one round
// trip, then every FETCH in another. A folder that fails is left out, as are its hits. Runs
// inside with_session; folders that a broken connection left unanswered are searched one by
// one on new sessions, under `stop`.
std::vector<std::pair<std::string, std::vector<Summary>>> search_folders(
    AccountSlot& slot, const std::vector<std::string>& folders, const std::string& text,
    std::uint32_t limit, const std::stop_token& stop);

// Every folder of the (path, role) list but junk and trash, in order.
std::vector<std::string> searchable_folders(
    const std::vector<std::pair<std::string, std::string>>& folders);

// Newest first; equal dates keep their order.
void sort_search_results(std::vector<SearchHit>& hits);

Json search_hits_to_json(const std::vector<SearchHit>& hits);

// How long the search of every account waits for its accounts: a server that floods or drips
// its answer holds back neither the others' hits nor its account's next commands.
inline constexpr std::chrono::seconds kSearchAllBound{30};

// The commands. `search` runs on the account's queue (the caller holds the slot); a text that
// cannot be sent is refused before any connection.
Json search(AccountSlot& slot, const std::string& folder, const std::string& text,
            const std::stop_token& stop);
// Every account on its own queue, side by side; `done` gets the merged hits, a JSON array of
// SearchHit, once the last account settled, or once `bound` has passed: then the searches still
// under way are stopped and their accounts left out and logged, as a failed account is.
void search_all(Engine& engine, WorkerPool& pool, std::stop_token stop, const std::string& text,
                Done<Json> done, std::chrono::milliseconds bound = kSearchAllBound);

}  // namespace ovmail::mail
