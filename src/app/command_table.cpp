// The commands of the interface: name, where the body runs, the arguments it reads in reading
// order (declared, and held to by the dispatcher), and the body. A command is listed here once
// its body exists.
#include "ai/commands.h"
#include "ai/config.h"
#include "ai/models.h"
#include "app/account_sync.h"
#include "app/config/config.h"
#include "app/dispatcher.h"
#include "app/shell_commands.h"
#include "app/unread.h"
#include "backup/commands.h"
#include "backup/default_root.h"
#include "backup/restore.h"
#include "backup/rules_copy.h"
#include "calendar/event.h"
#include "calendar/event_commands.h"
#include "calendar/invitations.h"
#include "calendar/recurrence.h"
#include "core/guard.h"
#include "core/paths.h"
#include "mail/cache.h"
#include "mail/changes.h"
#include "mail/folder_commands.h"
#include "mail/list_commands.h"
#include "mail/rules.h"
#include "mail/rules_log.h"
#include "mail/search.h"
#include "mail/sender_actions.h"
#include "mail/slot.h"
#include "message/account_test.h"
#include "message/address_lists.h"
#include "message/commands.h"
#include "message/file_info.h"
#include "message/private_temp.h"
#include "message/send.h"
#include "platform/host.h"
#include "settings/account_commands.h"
#include "settings/commands.h"
#include "settings/events.h"
#include "settings/store.h"
#include "update/feed.h"
#include "update/install.h"

namespace ovmail::app {
namespace {

using C = CommandContext;
using A = const Args;

// Paths answered as text replace what is not valid UTF-8 when written.
Json path_text(const std::filesystem::path& path) { return Json(path.string()); }

// Fetches the stored message, then answers with `use(fetched)`, run on a worker.
void on_message(C& c, const std::string& account, const std::string& folder, std::uint32_t uid,
                Completion done, std::function<Json(const message::Fetched&)> use) {
  // The fetch gets the engine, the pool and the caller's stop token. `use` is moved into the
  // continuation and `done` is copied, so both outlive this call.
  message::fetch_message(c.engine(), c.pool(), c.stop(), account, folder, uid,
                         [done, use = std::move(use)](Settled<message::Fetched> fetched) {
                           // fetched() is called inside done.answer's lambda. If the fetch failed,
                           // or `use` throws, that exception travels through the same answering
                           // path as a body's result.
                           done.answer([&] { return use(fetched()); });
                         });
}

// A folder-wide command: `account`, then the one folder (`key`) its server work takes.
using FolderWork = Json (*)(mail::AccountSlot&, const std::string&, const std::stop_token&);
// `account` is read in its own statement before the folder key, which is read when the lambda is
// built. That keeps the declared order, for example "account path" for folder_delete: with
// {"account":"a","path":"Old"}, work(slot, "Old", stop) runs on slot "a".
void on_folder(C& c, A& a, const char* key, FolderWork work, Completion done) {
  auto account = a.text("account");
  c.on_account(account, done,
               [work, folder = a.text(key)](mail::AccountSlot& slot, std::stop_token stop) {
                 return work(slot, folder, stop);
               });
}

// `account`, `folder`, `uid`, `index`: the elements of a braced list are read in order.
message::AttachmentRef attachment_ref(A& a) {
  return {a.text("account"), a.text("folder"), a.u32("uid"), a.u64("index")};
}

// What the calendar's commands reach of the application.
calendar::CalendarServices calendar_services(C& c) {
  // The member order (engine, pool, host, stop) must match CalendarServices. cal_save and
  // cal_delete copy the result into their worker tasks.
  return {c.engine(), c.pool(), c.host(), c.stop()};
}

// Runs `write` on a worker and answers the JSON text it writes (large answers, written once);
// a failure (out of memory) answers as any command's would.
void answer_text_on_worker(C& c, Completion done, std::function<std::string()> write) {
  // `write` is moved into the task and `done` is copied. Nothing from the caller's context is read
  // once the task runs.
  c.pool().submit([write = std::move(write), done] {
    std::string text;
    // Only write() is inside the try, so a throw from answering the text is not caught here.
    try {
      text = write();
    } catch (...) {
      // The failure is captured while still in the catch block, then rethrown inside the lambda
      // given to done.answer. The lambda names Json as its return type because its body never
      // returns.
      done.answer(
          [failure = std::current_exception()]() -> Json { std::rethrow_exception(failure); });
      // Returns so that a failed write never reaches answer_json_text.
      return;
    }
    // The text is already JSON, so it is answered without being parsed back into a Json value.
    done.answer_json_text(std::move(text));
  });
}

// The senders of the inbox's ordinary mail go to the contacts list, on a worker of their own:
// the list's answer does not wait for it.
void gather_contacts(WorkerPool& pool, const Json& summaries) {
  // Summaries are read here on the calling worker, so only the name and address pairs are moved
  // into the new task, not the list.
  std::vector<message::ContactPair> pairs;
  for (const Json& summary : summaries) {
    // A summary without "category" defaults to -1 and is skipped, so only category 0 counts. For
    // example, [{category:0, fromName:"Ann", fromAddress:"ann@x"}, {category:2}] yields the one
    // pair ("Ann", "ann@x"). Missing name or address fields become "".
    if (summary.value("category", -1) != 0) continue;
    pairs.emplace_back(summary.value("fromName", ""), summary.value("fromAddress", ""));
  }
  // The list is answered without waiting for this task, and its pairs are independent of it.
  pool.submit([pairs = std::move(pairs)] {
    guarded("add_contacts", [&] { message::add_contacts(pairs); });
  });
}

// The third member is left empty with {}. The group comes from the calling window through
// window_group.
ai::AiContext ai_context(C& c) {
  return {c.app.job_starter, c.engine(), {}, window_group(c.window)};
}

// Each entry holds the name, how it runs, its argument names separated by spaces in reading order,
// and a body. AtOnce and OnWorker entries give a body that returns Json. StartsWork entries put
// nullptr there and give a second body that receives a Completion and answers through it. Bodies
// read arguments in separate statements, because the evaluation order of a call's arguments is
// unspecified in C++. For example, set_flags reads account, folder, uids, flag and on exactly as
// declared.
constexpr Command kCommands[] = {
    // Application shell
    {"accounts", Runs::AtOnce, "", [](C& c, A&) { return accounts(c.engine()); }},
    {"set_unread", Runs::AtOnce, "count",
     [](C& c, A& a) { return set_unread(c.host(), a.u32("count")); }},
    {"open_settings", Runs::AtOnce, "tab",
     [](C& c, A& a) { return open_settings(c.host(), c.caller(), a.optional_text("tab")); }},
    {"pick_folder", Runs::StartsWork, "start", nullptr,
     [](C& c, A& a, Completion done) {
       // The host is captured by reference, so it must outlive the dialog. `start` is read as
       // optional and copied in.
       run_dialog(c.app.jobs, done, [&desktop = c.host(), start = a.optional_text("start")] {
         return pick_folder(desktop, start);
       });
     }},
    {"open_folder", Runs::AtOnce, "path",
     [](C& c, A& a) { return open_folder(c.host(), a.text("path")); }},
    {"print_window", Runs::AtOnce, "", [](C& c, A&) { return print_window(c.host(), c.window); }},
    {"quit_saved", Runs::AtOnce, "",
     [](C& c, A&) {
       // Records that the caller window has saved, then answers null.
       c.app.quit_saves.saved(c.window);
       return Json(nullptr);
     }},

    // Settings
    {"settings_get", Runs::AtOnce, "",
     [](C&, A&) { return settings::settings_view(settings::load_settings(), kVersion); }},
    {"account_save", Runs::AtOnce, "account",
     [](C& c, A& a) {
       // account_save runs on the main loop. accounts_changed rebuilds the engine and emits
       // "settings-changed" before the new id is answered.
       auto id = settings::account_save(a.record("account", settings::account_form));
       accounts_changed(c.app);
       return Json(id);
     }},
    {"account_delete", Runs::StartsWork, "id", nullptr,
     [](C& c, A& a, Completion done) { account_delete(c.app, a.text("id"), done); }},
    {"accounts_order", Runs::AtOnce, "ids",
     [](C& c, A& a) {
       // A new order also goes through accounts_changed, so the engine is rebuilt from the
       // reordered settings.
       settings::accounts_order(a.texts("ids"));
       accounts_changed(c.app);
       return Json();
     }},
    {"prefs_save", Runs::AtOnce, "prefs",
     [](C& c, A& a) {
       // The section name given with "settings-changed" tells pages which part changed. The prefs,
       // rules and AI saves each name their own part and do not touch the engine.
       settings::prefs_save(a.record("prefs", settings::read_prefs));
       settings::emit_settings_changed(c.host(), "prefs");
       return Json();
     }},
    {"rules_save", Runs::AtOnce, "form",
     [](C& c, A& a) {
       settings::rules_save(a.record("form", settings::read_rules_form));
       settings::emit_settings_changed(c.host(), "rules");
       return Json();
     }},
    {"ai_settings_save", Runs::AtOnce, "ai",
     [](C& c, A& a) {
       settings::ai_settings_save(a.record("ai", settings::read_ai_form));
       settings::emit_settings_changed(c.host(), "ai");
       return Json();
     }},
    {"autostart_get", Runs::AtOnce, "", [](C& c, A&) { return Json(autostart_get(c.host())); }},
    {"autostart_set", Runs::AtOnce, "on",
     [](C& c, A& a) {
       // Autostart goes straight to the host and emits no "settings-changed".
       c.host().set_autostart(a.boolean("on"));
       return Json();
     }},

    // Mailbox access and sorting rules
    {"folders", Runs::StartsWork, "account", nullptr,
     [](C& c, A& a, Completion done) {
       // The text "folders" is the key given to read_account for this read. The listing itself
       // runs with the slot and its stop token.
       c.read_account(a.text("account"), "folders", done,
                      [](mail::AccountSlot& slot, std::stop_token stop) {
                        // The id is taken from the slot's account rather than from the argument.
                        return mail::folders(slot, slot.account.id, stop);
                      });
     }},
    {"cached_folders", Runs::AtOnce, "account",
     [](C&, A& a) { return mail::cached_folders(a.text("account")); }},
    {"messages", Runs::StartsWork, "account folder limit", nullptr,
     [](C& c, A& a, Completion done) {
       auto account = a.text("account");
       auto folder = a.text("folder");
       auto limit = a.optional_u32("limit");
       // The key is the JSON text of ["messages", folder, limit], so each folder and limit pair
       // gets its own key. For example, INBOX with limit 50 gives ["messages","INBOX",50], and no
       // limit puts null in the last place.
       auto key = dump_json(Json::array({"messages", folder, limit ? Json(*limit) : Json()}));
       c.read_account(
           account, std::move(key), done,
           [folder, limit, &pool = c.pool()](mail::AccountSlot& slot, std::stop_token stop) {
             Json list = mail::messages(slot, slot.account.id, folder, limit, stop);
             // Only a folder named exactly "INBOX" feeds contacts. The pool is captured by
             // reference and the list is returned at once.
             if (folder == "INBOX") gather_contacts(pool, list);
             return list;
           });
     }},
    {"cached_messages", Runs::AtOnce, "account folder",
     [](C&, A& a) {
       // `account` is read first, because the folder is read inside the call that also passes it.
       auto account = a.text("account");
       return mail::cached_messages(account, a.text("folder"));
     }},
    {"set_flags", Runs::StartsWork, "account folder uids flag on", nullptr,
     [](C& c, A& a, Completion done) {
       auto account = a.text("account");
       auto folder = a.text("folder");
       // uids are read after folder and before flag, as the argument string declares.
       auto uids = a.u32s("uids");
       auto flag = a.text("flag");
       auto on = a.boolean("on");
       // An unknown flag is refused before the account is looked up.
       c.on_account(account, done,
                    [folder, uids, flag = mail::imap_flag(flag), on](mail::AccountSlot& slot,
                                                                     std::stop_token stop) {
                      return mail::set_flags(slot, folder, uids, flag, on, stop);
                    });
     }},
    {"move_messages", Runs::StartsWork, "account folder uids target", nullptr,
     [](C& c, A& a, Completion done) {
       // uids are read here and target in the capture, so target comes last as declared.
       auto account = a.text("account");
       auto folder = a.text("folder");
       auto uids = a.u32s("uids");
       c.on_account(account, done,
                    [folder, uids, target = a.text("target")](mail::AccountSlot& slot,
                                                              std::stop_token stop) {
                      return mail::move_messages(slot, folder, uids, target, stop);
                    });
     }},
    {"delete_messages", Runs::StartsWork, "account folder uids", nullptr,
     [](C& c, A& a, Completion done) {
       auto account = a.text("account");
       auto folder = a.text("folder");
       c.on_account(account, done,
                    [folder, uids = a.u32s("uids")](mail::AccountSlot& slot, std::stop_token stop) {
                      return mail::delete_messages(slot, folder, uids, stop);
                    });
     }},
    {"folder_create", Runs::StartsWork, "account name parent", nullptr,
     [](C& c, A& a, Completion done) {
       auto account = a.text("account");
       auto name = a.text("name");
       c.on_account(account, done,
                    [name, parent = a.optional_text("parent")](mail::AccountSlot& slot,
                                                               std::stop_token stop) {
                      // parent is optional and is copied into the work together with the name.
                      return mail::folder_create(slot, name, parent, stop);
                    });
     }},
    {"folder_rename", Runs::StartsWork, "account path name", nullptr,
     [](C& c, A& a, Completion done) {
       auto account = a.text("account");
       auto path = a.text("path");
       c.on_account(account, done,
                    [path, name = a.text("name")](mail::AccountSlot& slot, std::stop_token stop) {
                      return mail::folder_rename(slot, path, name, stop);
                    });
     }},
    {"folder_delete", Runs::StartsWork, "account path", nullptr,
     [](C& c, A& a, Completion done) { on_folder(c, a, "path", mail::folder_delete, done); }},
    {"folder_merge", Runs::StartsWork, "account path role", nullptr,
     [](C& c, A& a, Completion done) {
       auto account = a.text("account");
       auto path = a.text("path");
       c.on_account(account, done,
                    [path, role = a.text("role")](mail::AccountSlot& slot, std::stop_token stop) {
                      return mail::folder_merge(slot, path, role, stop);
                    });
     }},
    {"folder_empty", Runs::StartsWork, "account folder", nullptr,
     [](C& c, A& a, Completion done) { on_folder(c, a, "folder", mail::folder_empty, done); }},
    {"folder_mark_read", Runs::StartsWork, "account folder", nullptr,
     [](C& c, A& a, Completion done) { on_folder(c, a, "folder", mail::folder_mark_read, done); }},
    {"folder_trash_all", Runs::StartsWork, "account folder", nullptr,
     [](C& c, A& a, Completion done) { on_folder(c, a, "folder", mail::folder_trash_all, done); }},
    {"search", Runs::StartsWork, "account folder text", nullptr,
     [](C& c, A& a, Completion done) {
       auto account = a.text("account");
       auto folder = a.text("folder");
       c.on_account(account, done,
                    [folder, text = a.text("text")](mail::AccountSlot& slot, std::stop_token stop) {
                      return mail::search(slot, folder, text, stop);
                    });
     }},
    {"search_all", Runs::StartsWork, "text", nullptr,
     [](C& c, A& a, Completion done) {
       // The search goes over the whole engine, not one slot. The settled hits are passed on to
       // `done` unchanged.
       mail::search_all(c.engine(), c.pool(), c.stop(), a.text("text"),
                        [done](Settled<Json> hits) { done(hits); });
     }},
    {"rules_apply_now", Runs::StartsWork, "", nullptr,
     [](C& c, A&, Completion done) {
       mail::rules_apply_now(c.app.job_starter, message::load_written_set, done);
     }},
    {"rules_log", Runs::AtOnce, "", [](C&, A&) { return mail::rules_log(); }},
    {"sort_sender", Runs::StartsWork, "account address folderName", nullptr,
     [](C& c, A& a, Completion done) {
       auto account = a.text("account");
       auto address = a.text("address");
       // folderName is the only argument read inside the call, so it still follows account and
       // address.
       mail::sort_sender(c.engine(), c.pool(), c.stop(), c.host(), account, address,
                         a.text("folderName"), [done](Settled<Json> moved) { done(moved); });
     }},
    {"block_sender", Runs::StartsWork, "account address domain", nullptr,
     [](C& c, A& a, Completion done) {
       auto account = a.text("account");
       auto address = a.text("address");
       // `domain` is read last, inside the call. Its boolean goes to block_sender with the
       // address.
       mail::block_sender(c.engine(), c.pool(), c.stop(), c.host(), account, address,
                          a.boolean("domain"), [done](Settled<Json> trashed) { done(trashed); });
     }},

    // Reading and composing mail
    {"message", Runs::StartsWork, "account folder uid", nullptr,
     [](C& c, A& a, Completion done) {
       auto account = a.text("account");
       auto folder = a.text("folder");
       on_message(c, account, folder, a.u32("uid"), done,
                  [](const message::Fetched& fetched) { return message::message_view(fetched); });
     }},
    {"open_attachment", Runs::StartsWork, "account folder uid index", nullptr,
     [](C& c, A& a, Completion done) {
       auto ref = attachment_ref(a);
       on_message(c, ref.account, ref.folder, ref.uid, done,
                  [&desktop = c.host(), ref](const message::Fetched& fetched) {
                    message::open_attachment(desktop, fetched, ref);
                    return Json();
                  });
     }},
    {"save_attachment", Runs::StartsWork, "account folder uid index", nullptr,
     [](C& c, A& a, Completion done) {
       auto ref = attachment_ref(a);
       message::fetch_message(c.engine(), c.pool(), c.stop(), ref.account, ref.folder, ref.uid,
                              [done, &desktop = c.host(), &jobs = c.app.jobs,
                               ref](Settled<message::Fetched> fetched) {
                                // The attachment is taken out on the fetch's continuation. A
                                // failed fetch or a bad index answers as an error, and no dialog
                                // opens.
                                std::shared_ptr<message::AttachmentBytes> attachment;
                                try {
                                  attachment = std::make_shared<message::AttachmentBytes>(
                                      message::attachment_of(fetched().message, ref.index));
                                } catch (...) {
                                  const auto error = std::current_exception();
                                  done.answer([&]() -> Json { std::rethrow_exception(error); });
                                  return;
                                }
                                // The bytes are behind a shared_ptr, so copying the dialog's
                                // lambda copies a pointer, not the attachment.
                                run_dialog(jobs, done, [&desktop, attachment] {
                                  return Json(message::save_attachment(desktop, *attachment));
                                });
                              });
     }},
    {"attachment_for_drag", Runs::StartsWork, "account folder uid index", nullptr,
     [](C& c, A& a, Completion done) {
       auto ref = attachment_ref(a);
       on_message(c, ref.account, ref.folder, ref.uid, done,
                  [ref](const message::Fetched& fetched) {
                    return message::attachment_for_drag(fetched, ref);
                  });
     }},
    {"reply_context", Runs::StartsWork, "account folder uid mode", nullptr,
     [](C& c, A& a, Completion done) {
       auto account = a.text("account");
       auto folder = a.text("folder");
       auto uid = a.u32("uid");
       auto mode = a.text("mode");
       // The account's own address is looked up when the command runs, before the fetch starts,
       // and is copied into the continuation.
       const std::string own_address = c.engine().account(account).email;
       on_message(c, account, folder, uid, done,
                  [own_address, mode](const message::Fetched& fetched) {
                    return message::reply_context(fetched, own_address, mode);
                  });
     }},
    {"draft_context", Runs::StartsWork, "account folder uid", nullptr,
     [](C& c, A& a, Completion done) {
       auto account = a.text("account");
       auto folder = a.text("folder");
       auto uid = a.u32("uid");
       // The uid is passed on to draft_context along with the fetched message.
       on_message(c, account, folder, uid, done, [uid](const message::Fetched& fetched) {
         return message::draft_context(fetched, uid);
       });
     }},
    {"pick_files", Runs::StartsWork, "", nullptr,
     [](C& c, A&, Completion done) {
       run_dialog(c.app.jobs, done, [&desktop = c.host()] { return message::pick_files(desktop); });
     }},
    {"send_mail", Runs::StartsWork, "draft", nullptr,
     [](C& c, A& a, Completion done) {
       // The draft record is read inside the call, its only argument read there. after_send and
       // send_limits come from the application.
       message::send_mail(c.engine(), c.pool(), c.host(), c.app.after_send, c.stop(),
                          a.record("draft", message::read_draft_record),
                          [done](Settled<Json> result) { done(result); }, c.app.send_limits);
     }},
    {"save_draft", Runs::StartsWork, "draft", nullptr,
     [](C& c, A& a, Completion done) {
       message::save_draft(c.engine(), c.pool(), c.host(), c.stop(),
                           a.record("draft", message::read_draft_record),
                           [done](Settled<Json> result) { done(result); });
     }},
    {"account_test", Runs::StartsWork, "account", nullptr,
     [](C& c, A& a, Completion done) {
       // A connection of its own to each server: no slot, nothing saved.
       c.pool().submit([form = a.record("account", settings::account_form), done,
                        stop = c.stop(), limits = c.app.account_test_limits] {
         // The form, stop token and limits are copied into the task, so the test does not depend
         // on the command context once it runs.
         done.answer([&] { return Json(message::account_test(form, stop, limits)); });
       });
     }},
    {"contacts", Runs::AtOnce, "", [](C&, A&) { return Json(message::contacts()); }},
    {"file_infos", Runs::AtOnce, "paths",
     [](C&, A& a) { return message::to_json(message::file_infos(a.texts("paths"))); }},

    // Calendar
    // On a worker: a large calendar takes seconds to expand. Its answer is written as text in
    // one go.
    {"cal_between", Runs::StartsWork, "from to", nullptr,
     [](C& c, A& a, Completion done) {
       const std::int64_t from = a.i64("from");
       const std::int64_t to = a.i64("to");
       answer_text_on_worker(
           c, done, [from, to, own = calendar::own_account_emails(c.engine()), stop = c.stop()] {
             return calendar::cal_between(from, to, own, stop);
           });
     }},
    // The whole event, for the page to edit: occurrences carry their texts cut.
    {"cal_event", Runs::StartsWork, "uid recurrenceId", nullptr,
     [](C& c, A& a, Completion done) {
       auto uid = a.text("uid");
       auto recurrence_id = a.optional_text("recurrenceId");
       answer_text_on_worker(
           c, done, [uid = std::move(uid), id = std::move(recurrence_id), stop = c.stop()] {
             return calendar::cal_event(uid, id, stop);
           });
     }},
    // `occurrence`: the start of the occurrence the editor was opened at, whose times the
    // event carries (none: the series' first).
    {"cal_save", Runs::StartsWork, "event notify occurrence", nullptr,
     [](C& c, A& a, Completion done) {
       // The event is read first, then notify, then the optional occurrence, following "event
       // notify occurrence".
       auto event = a.record("event", calendar::read_event);
       const bool notify = a.boolean("notify");
       auto occurrence = a.optional_text("occurrence");
       c.pool().submit([services = calendar_services(c), event = std::move(event), notify,
                        occurrence = std::move(occurrence), done]() mutable {
         done.answer([&] {
           std::optional<calendar::Instant> at;
           // With no occurrence, `at` stays empty. Given text that parse_instant cannot read, the
           // command fails with an Error naming that text instead of saving.
           if (occurrence) {
             at = calendar::parse_instant(*occurrence);
             if (!at) throw Error("Occurrence illisible : " + *occurrence);
           }
           return calendar::cal_save(services, std::move(event), notify, at);
         });
       });
     }},
    {"cal_delete", Runs::StartsWork, "uid notify", nullptr,
     [](C& c, A& a, Completion done) {
       auto uid = a.text("uid");
       const bool notify = a.boolean("notify");
       // uid and notify are copied together with the services. cal_delete's result becomes the
       // answer.
       c.pool().submit([services = calendar_services(c), uid, notify, done]() mutable {
         done.answer([&] { return calendar::cal_delete(services, uid, notify); });
       });
     }},
    {"invitation", Runs::StartsWork, "account folder uid", nullptr,
     [](C& c, A& a, Completion done) {
       auto account = a.text("account");
       auto folder = a.text("folder");
       calendar::invitation(calendar_services(c), account, folder, a.u32("uid"),
                            [done](Settled<Json> result) { done(result); });
     }},
    {"respond_invitation", Runs::StartsWork, "account folder uid partstat", nullptr,
     [](C& c, A& a, Completion done) {
       auto account = a.text("account");
       auto folder = a.text("folder");
       auto uid = a.u32("uid");
       calendar::respond_invitation(calendar_services(c), account, folder, uid,
                                    a.text("partstat"),
                                    [done](Settled<Json> result) { done(result); });
     }},

    // AI assistant
    {"ai_status", Runs::AtOnce, "", [](C&, A&) { return ai::ai_status(); }},
    {"ai_summarize", Runs::StartsWork, "requestId account folder uid", nullptr,
     [](C& c, A& a, Completion done) {
       // Arguments are read in their declared order: requestId, account, folder, then uid inside
       // the call.
       auto id = a.text("requestId");
       auto account = a.text("account");
       auto folder = a.text("folder");
       ai::ai_summarize(ai_context(c), id, account, folder, a.u32("uid"),
                        [done](Settled<Json> result) { done(result); });
     }},
    {"ai_write", Runs::StartsWork, "req", nullptr,
     [](C& c, A& a, Completion done) {
       ai::ai_write(ai_context(c), a.record("req", ai::read_ai_write),
                    [done](Settled<Json> result) { done(result); });
     }},
    {"ai_cancel", Runs::AtOnce, "requestId",
     [](C& c, A& a) {
       // Cancels through job_starter by request id and answers null at once.
       ai::ai_cancel(c.app.job_starter, a.text("requestId"));
       return Json();
     }},
    {"ollama_models", Runs::OnWorker, "url",
     [](C& c, A& a) { return Json(ai::ollama_models(a.text("url"), c.stop())); }},

    // Backup, restore and updates
    {"backup_default_root", Runs::AtOnce, "",
     [](C&, A&) { return path_text(backup::backup_default_root()); }},
    {"backup_start", Runs::AtOnce, "accounts dest",
     [](C& c, A& a) {
       // Accounts are read before dest. The answer is backup_start's path, as text.
       auto chosen = a.texts("accounts");
       return path_text(backup::backup_start(c.app.job_starter, c.engine(), chosen, a.text("dest")));
     }},
    {"backup_cancel", Runs::AtOnce, "",
     [](C& c, A&) {
       backup::backup_cancel(c.app.job_starter);
       return Json();
     }},
    {"backup_list", Runs::AtOnce, "root",
     [](C&, A& a) { return backup::backup_list(std::filesystem::path(a.text("root"))); }},
    {"restore_start", Runs::AtOnce, "items",
     [](C& c, A& a) {
       backup::restore_start(c.app.job_starter, c.engine(),
                             a.record("items", [](const Json& value) {
                               // Anything but an array is refused before any item is read. An item
                               // that fails to read throws, so restore_start is never called with
                               // a partial list. [] gives an empty list.
                               if (!value.is_array()) throw JsonTypeError("expected a sequence");
                               std::vector<backup::RestoreItem> read;
                               for (const Json& item : value) {
                                 read.push_back(backup::read_restore_item(item));
                               }
                               return read;
                             }));
       return Json();
     }},
    {"update_check", Runs::OnWorker, "",
     [](C& c, A&) -> Json {
       // A CheckFailure becomes a command error carrying its text.
       const auto checked = update::check_for_update(update::update_site(), c.stop());
       if (const auto* failure = std::get_if<update::CheckFailure>(&checked)) {
         throw Error(failure->text);
       }
       if (const auto* info = std::get_if<update::UpdateInfo>(&checked)) return to_json(*info);
       // If the result holds neither alternative above, null is answered.
       return nullptr;
     }},
    {"update_install", Runs::StartsWork, "", nullptr,
     [](C& c, A&, Completion done) {
       // The update uses a fixed subfolder of the private temporary directory and answers through
       // `done`.
       update::update_install(c.app.jobs, c.host(), message::private_temp_dir() / "orvelo-mail-update",
                              done);
     }},
};

}  // namespace

// Returns a span over the array. The entries are constant, so the table is the same for every
// call.
std::span<const Command> command_table() { return kCommands; }

}  // namespace ovmail::app
