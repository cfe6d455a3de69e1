#pragma once

// News of the accounts' sessions for those who wait for a server to answer again.

#include <functional>
#include <memory>
#include <string>

namespace ovmail::mail {

// Called with the account's identifier each time a session of its slot has logged in, on the
// thread that connected and while it holds the slot: it only hands the news on.
using SessionListener = std::function<void(const std::string& account)>;

// Listens while the handle lives.
std::shared_ptr<void> listen_to_sessions(SessionListener listener);

}  // namespace ovmail::mail
