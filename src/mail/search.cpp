#include "mail/search.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "core/error.h"
#include "core/log.h"
#include "imap/client.h"
#include "mail/account_queue.h"
#include "mail/engine.h"
#include "mail/folders.h"
#include "mail/session.h"
#include "mail/summary_fetch.h"

namespace ovmail::mail {
namespace {

constexpr std::uint32_t kFolderLimit = 300;
constexpr std::uint32_t kAllLimit = 60;

std::vector<std::uint32_t> newest_uids(std::vector<std::uint32_t> uids, std::uint32_t limit) {
  std::sort(uids.begin(), uids.end(), std::greater<>());
  if (uids.size() > limit) uids.resize(limit);
  return uids;
}

// A NO or BAD concerns one command; anything else leaves the connection unusable.
bool breaks_session(const imap::Failure& error) {
  return error.kind != imap::ErrorKind::No && error.kind != imap::ErrorKind::Bad &&
         error.kind != imap::ErrorKind::Validate;
}

void log_left_out(const std::string& folder, const imap::Failure& error) {
  log_info("search of every account: " + folder + " left out: " + error.text());
}

imap::Client::Claim claim_summaries(SummaryCollector& into) {
  return [&into](imap::Response& r) {
    auto* fetch = std::get_if<imap::FetchData>(&r);
    if (!fetch) return false;
    into.take(*fetch);
    return true;
  };
}

imap::Client::Claim claim_search(std::vector<std::uint32_t>& into) {
  return [&into](imap::Response& r) {
    auto* search = std::get_if<imap::SearchResult>(&r);
    if (!search) return false;
    into.insert(into.end(), search->numbers.begin(), search->numbers.end());
    return true;
  };
}

using FoundByPosition = std::map<std::size_t, std::vector<Summary>>;

struct Pending {
  std::size_t position;
  std::vector<std::uint32_t> uids;
};

// The summaries of every folder with matches, in one round trip. Answers the positions after
// a broken connection, to be searched again one by one on a new one, and those of folders
// where a message was read over, to be searched again alone.
std::vector<std::size_t> fetch_pending(AccountSlot& slot, const std::vector<std::string>& folders,
                                       const std::vector<Pending>& pending, FoundByPosition& found,
                                       bool& failed) {
  std::vector<std::size_t> rest;
  if (pending.empty()) return rest;
  auto give_up_from = [&](std::size_t j) {
    failed = true;
    break_session(slot);
    for (std::size_t k = j + 1; k < pending.size(); ++k) rest.push_back(pending[k].position);
    return rest;
  };
  if (!slot.session || !slot.session->usable()) {
    failed = true;
    for (const Pending& one : pending) rest.push_back(one.position);
    return rest;
  }
  imap::Client& session = *slot.session;

  std::vector<imap::Arguments> commands;
  std::vector<imap::Client::Claim> claims;
  std::vector<std::optional<std::size_t>> select_at(pending.size());
  std::vector<std::size_t> fetch_at(pending.size());
  std::vector<SummaryCollector> answers;
  answers.reserve(pending.size());
  std::vector<SelectionCodes> selections(pending.size());
  for (std::size_t j = 0; j < pending.size(); ++j) {
    const std::string& folder = folders[pending[j].position];
    if (j > 0 || !slot.selected || *slot.selected != folder) {
      select_at[j] = commands.size();
      commands.push_back(imap::Arguments().atom("SELECT").string(folder));
      claims.push_back(watch_selection(selections[j]));
    }
    fetch_at[j] = commands.size();
    const std::string set = uid_set_string(pending[j].uids);
    commands.push_back(imap::Arguments().atom("UID FETCH").atom(set).atom(kSummaryFetchItems));
    answers.emplace_back(imap::FetchBy::Uid, set);
    claims.push_back(claim_summaries(answers[j]));
  }
  const auto done = [&] {
    const imap::Client::ReadOverLargeFetches read_over(session);
    return session.run_pipelined(commands, claims);
  }();
  for (std::size_t j = 0; j < pending.size(); ++j) {
    if (select_at[j]) {
      const auto& selected = done[*select_at[j]];
      if (!selected) {
        slot.selected.reset();
        log_left_out(folders[pending[j].position], selected.error());
        if (breaks_session(selected.error())) return give_up_from(j);
        failed = true;
        continue;
      }
      note_selection(slot, folders[pending[j].position], selections[j]);
    }
    const auto& fetched = done[fetch_at[j]];
    if (!fetched) {
      log_left_out(folders[pending[j].position], fetched.error());
      if (breaks_session(fetched.error())) return give_up_from(j);
      failed = true;
      continue;
    }
    if (answers[j].read_over()) {
      // Read again on its own, its folder selected.
      rest.push_back(pending[j].position);
      continue;
    }
    std::vector<Summary> summaries = std::move(answers[j]).finish().summaries;
    sort_newest_first(summaries);
    found[pending[j].position] = std::move(summaries);
  }
  return rest;
}

std::vector<SearchHit> search_account(AccountSlot& slot, const std::string& account,
                                      const std::string& text, const std::stop_token& stop) {
  auto folders = searchable_folders(slot.folders);
  if (folders.empty()) {
    try {
      list_folders(slot);
    } catch (const Error& e) {
      // An account that cannot be listed has nothing to search.
      log_info("search of every account: " + account + " not listed: " + e.what());
    }
    folders = searchable_folders(slot.folders);
  }
  std::vector<SearchHit> hits;
  for (auto& [folder, summaries] : search_folders(slot, folders, text, kAllLimit, stop)) {
    for (auto& summary : summaries) hits.push_back({account, folder, std::move(summary)});
  }
  return hits;
}

}  // namespace

imap::Arguments search_criteria(const std::string& text) {
  imap::Arguments criteria;
  bool ascii = std::all_of(text.begin(), text.end(),
                           [](char c) { return static_cast<unsigned char>(c) < 128; });
  if (!ascii) criteria.atom("CHARSET UTF-8");
  criteria.atom("OR OR OR SUBJECT").string(text);
  criteria.atom("FROM").string(text);
  criteria.atom("TO").string(text);
  criteria.atom("BODY").string(text);
  return criteria;
}

std::vector<Summary> search_folder(AccountSlot& slot, const std::string& folder,
                                   const std::string& text, std::uint32_t limit) {
  imap::Arguments criteria = search_criteria(text);
  // A text that cannot be sent is refused before the folder is even opened.
  if (criteria.error()) throw Error("Recherche : " + criteria.error()->text());
  imap::Client& session = live_session(slot);
  // SELECT and SEARCH in one round trip: a failed SELECT leaves no folder selected, so the
  // SEARCH behind it cannot search another folder.
  std::vector<std::uint32_t> found;
  SelectionCodes selection;
  imap::Arguments commands[] = {imap::Arguments().atom("SELECT").string(folder),
                                imap::Arguments().atom("UID SEARCH").append(criteria)};
  imap::Client::Claim claims[] = {watch_selection(selection), claim_search(found)};
  auto done = session.run_pipelined(commands, claims);
  if (!done[0]) {
    slot.selected.reset();
    throw Error("Ouverture de « " + folder + " » : " + done[0].error().text());
  }
  note_selection(slot, folder, selection);
  if (!done[1]) throw Error("Recherche : " + done[1].error().text());
  auto uids = newest_uids(std::move(found), limit);
  if (uids.empty()) return {};
  auto fetched = fetch_summaries(session, imap::FetchBy::Uid, uid_set_string(uids));
  if (!fetched) throw Error(fetched.error().text());
  sort_newest_first(fetched->summaries);
  return std::move(fetched->summaries);
}

std::vector<std::pair<std::string, std::vector<Summary>>> search_folders(
    AccountSlot& slot, const std::vector<std::string>& folders, const std::string& text,
    std::uint32_t limit, const std::stop_token& stop) {
  imap::Arguments criteria = search_criteria(text);
  if (criteria.error() || folders.empty()) return {};
  FoundByPosition found;
  std::vector<std::size_t> again;  // searched one by one, each on a new connection if need be
  bool failed = false;
  if (!slot.session || !slot.session->usable()) {
    failed = true;
    for (std::size_t i = 0; i < folders.size(); ++i) again.push_back(i);
  } else {
    imap::Client& session = *slot.session;
    std::vector<imap::Arguments> commands;
    std::vector<imap::Client::Claim> claims;
    std::vector<std::vector<std::uint32_t>> matches(folders.size());
    std::vector<SelectionCodes> selections(folders.size());
    for (std::size_t i = 0; i < folders.size(); ++i) {
      commands.push_back(imap::Arguments().atom("SELECT").string(folders[i]));
      claims.push_back(watch_selection(selections[i]));
      commands.push_back(imap::Arguments().atom("UID SEARCH").append(criteria));
      claims.push_back(claim_search(matches[i]));
    }
    auto done = session.run_pipelined(commands, claims);
    std::vector<Pending> pending;
    for (std::size_t i = 0; i < folders.size(); ++i) {
      const auto& selected = done[2 * i];
      const auto& searched = done[2 * i + 1];
      // A failed SELECT leaves no folder selected, so the SEARCH after it fails too.
      if (!selected) slot.selected.reset();
      const auto& failure = !selected ? selected : searched;
      if (selected) note_selection(slot, folders[i], selections[i]);
      if (!failure) {
        log_left_out(folders[i], failure.error());
        if (breaks_session(failure.error())) {
          failed = true;
          break_session(slot);
          for (std::size_t k = i + 1; k < folders.size(); ++k) again.push_back(k);
          break;
        }
        failed = true;
        continue;
      }
      auto uids = newest_uids(std::move(matches[i]), limit);
      if (!uids.empty()) pending.push_back({i, std::move(uids)});
    }
    auto rest = fetch_pending(slot, folders, pending, found, failed);
    again.insert(again.end(), rest.begin(), rest.end());
    std::sort(again.begin(), again.end());
  }
  // What a failure left unanswered goes folder by folder, as the plain search does it, on a
  // new connection when the last one broke; an unreachable server answers each at once.
  for (std::size_t i : again) {
    try {
      found[i] = with_session(
          slot, stop, [&](AccountSlot& s) { return search_folder(s, folders[i], text, limit); });
    } catch (const Error& e) {
      log_info("search of every account: folder left out: " + std::string(e.what()));
      failed = true;
    }
  }
  // After any failure the next command starts on a new connection.
  if (failed) break_session(slot);
  std::vector<std::pair<std::string, std::vector<Summary>>> out;
  for (auto& [position, summaries] : found) {
    if (!summaries.empty()) out.emplace_back(folders[position], std::move(summaries));
  }
  return out;
}

std::vector<std::string> searchable_folders(
    const std::vector<std::pair<std::string, std::string>>& folders) {
  std::vector<std::string> paths;
  for (const auto& [path, role] : folders) {
    if (role != "junk" && role != "trash") paths.push_back(path);
  }
  return paths;
}

void sort_search_results(std::vector<SearchHit>& hits) {
  std::stable_sort(hits.begin(), hits.end(), [](const SearchHit& a, const SearchHit& b) {
    return a.summary.date > b.summary.date;
  });
}

Json search_hits_to_json(const std::vector<SearchHit>& hits) {
  Json out = Json::array();
  for (const auto& hit : hits) {
    Json row = Json::object();
    row["account"] = hit.account;
    row["folder"] = hit.folder;
    Json summary = summary_to_json(hit.summary);
    for (auto& [key, value] : summary.items()) row[key] = std::move(value);
    out.push_back(std::move(row));
  }
  return out;
}

Json search(AccountSlot& slot, const std::string& folder, const std::string& text,
            const std::stop_token& stop) {
  // A text that cannot be sent is refused before the account is even connected.
  if (auto criteria = search_criteria(text); criteria.error()) {
    throw Refusal("Recherche : " + criteria.error()->text());
  }
  return with_session(slot, stop, [&](AccountSlot& s) {
    return summaries_to_json(search_folder(s, folder, text, kFolderLimit));
  });
}

void search_all(Engine& engine, WorkerPool& pool, std::stop_token stop, const std::string& text,
                Done<Json> done, std::chrono::milliseconds bound) {
  auto accounts = engine.accounts();
  // A text that cannot be sent finds nothing, and nothing is sent.
  if (accounts.empty() || search_criteria(text).error()) {
    done(settle([] { return search_hits_to_json({}); }));
    return;
  }
  // Each account answers into its place. The last one to settle answers, or the bound does,
  // with what the others found: an account still searching is left out, as a failed one is,
  // and its search is stopped, so that the commands behind it on its account wait no longer.
  struct Gathered {
    std::mutex lock;
    std::condition_variable_any settled;
    std::vector<std::string> ids;
    std::vector<std::optional<std::vector<SearchHit>>> found;  // none: not yet in
    std::size_t left = 0;
    bool answered = false;
    Done<Json> done;
    std::stop_source searches;
  };
  auto gathered = std::make_shared<Gathered>();
  for (const auto& account : accounts) gathered->ids.push_back(account.id);
  gathered->found.resize(accounts.size());
  gathered->left = accounts.size();
  gathered->done = std::move(done);
  auto answer = [gathered] {
    std::vector<SearchHit> all;
    std::vector<std::string> late;
    {
      std::lock_guard lock(gathered->lock);
      if (std::exchange(gathered->answered, true)) return;
      for (std::size_t i = 0; i < gathered->ids.size(); ++i) {
        if (!gathered->found[i]) {
          late.push_back(gathered->ids[i]);
          continue;
        }
        std::move(gathered->found[i]->begin(), gathered->found[i]->end(), std::back_inserter(all));
        gathered->found[i].reset();
      }
    }
    gathered->settled.notify_all();
    gathered->searches.request_stop();
    for (const std::string& id : late) {
      log_info("search of every account: " + id + " left out, no answer in time");
    }
    gathered->done(settle([&] {
      sort_search_results(all);
      return search_hits_to_json(all);
    }));
  };
  auto settled = [gathered, answer](std::size_t i, const Settled<std::vector<SearchHit>>& result) {
    std::vector<SearchHit> hits;
    try {
      hits = result();
    } catch (const std::exception& e) {
      log_info(std::string("search of every account: an account left out: ") + e.what());
    }
    {
      std::lock_guard lock(gathered->lock);
      if (gathered->answered) return;
      gathered->found[i] = std::move(hits);
      if (--gathered->left > 0) return;
    }
    answer();
  };
  // The bound, on a worker that waits as for a peer; the command's stop ends the wait too.
  const bool timed = pool.submit([gathered, answer, stop, bound] {
    WorkerPool::PeerWait waiting;
    const std::stop_callback stopping(stop, [gathered] { gathered->searches.request_stop(); });
    {
      std::unique_lock lock(gathered->lock);
      gathered->settled.wait_for(lock, stop, bound, [&] { return gathered->answered; });
    }
    answer();
  });
  // A pool that stops runs nothing more: nothing is searched, and the answer goes now.
  if (!timed) answer();
  const std::stop_token searches = gathered->searches.get_token();
  for (std::size_t i = 0; i < accounts.size(); ++i) {
    const std::string id = accounts[i].id;
    try {
      run_on_account<std::vector<SearchHit>>(
          engine, pool, id, searches,
          [id, text](AccountSlot& slot, std::stop_token stop) {
            return with_session(slot, stop,
                                [&](AccountSlot& s) { return search_account(s, id, text, stop); });
          },
          [settled, i](Settled<std::vector<SearchHit>> result) { settled(i, result); });
    } catch (...) {
      // Removed since the list was read: it has nothing to add.
      settled(i, [] { return std::vector<SearchHit>(); });
    }
  }
}

}  // namespace ovmail::mail
