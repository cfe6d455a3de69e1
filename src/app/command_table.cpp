// The commands of the interface: name, where the body runs, and the arguments it reads, in
// reading order. A command is listed here once its body exists.
#include "app/dispatcher.h"
#include "app/shell_commands.h"
#include "backup/default_root.h"
#include "mail/cache.h"
#include "mail/list_commands.h"

namespace ovmail::app {
namespace {

using C = CommandContext;
using A = const Args;

// Paths answered as text replace what is not valid UTF-8 when written.
Json path_text(const std::filesystem::path& path) { return Json(path.string()); }

constexpr Command kCommands[] = {
    // Application shell
    {"accounts", Runs::AtOnce, [](C& c, A&) { return accounts(c.engine()); }},

    // Mailbox access and sorting rules
    {"folders", Runs::Task,
     [](C& c, A& a) { return mail::folders(c.engine(), a.text("account")); }},
    {"cached_folders", Runs::AtOnce, [](C&, A& a) { return mail::cached_folders(a.text("account")); }},
    {"messages", Runs::Task,
     [](C& c, A& a) {
       auto account = a.text("account");
       auto folder = a.text("folder");
       return mail::messages(c.engine(), account, folder, a.optional_u32("limit"));
     }},
    {"cached_messages", Runs::AtOnce,
     [](C&, A& a) {
       auto account = a.text("account");
       return mail::cached_messages(account, a.text("folder"));
     }},

    // Backup, restore and updates
    {"backup_default_root", Runs::AtOnce,
     [](C&, A&) { return path_text(backup::backup_default_root()); }},
};

}  // namespace

std::span<const Command> command_table() { return kCommands; }

}  // namespace ovmail::app
