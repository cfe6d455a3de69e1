#pragma once

#include <string>

#include "settings/account.h"

namespace ovmail::app {

struct App;
class Completion;

// Rebuilds the Engine's runtime accounts from the current settings, under its write lock.
void sync_engine_accounts(App& app);

// What follows a saved change of the stored accounts: the Engine's accounts are rebuilt, then
// the pages hear "settings-changed" with "accounts".
void accounts_changed(App& app);

// The command account_delete, off the main loop (a large cache takes long to remove), in the
// order the pages expect: the settings, the cache, the Engine, then "settings-changed".
void account_delete(App& app, std::string id, Completion done);

// Removes the cache folder of a deleted account, ignoring failures. An identifier whose
// sanitised name is "", "." or ".." would name the cache root or a folder above it: nothing
// is removed for it.
void remove_account_cache(const std::string& id);

}  // namespace ovmail::app
