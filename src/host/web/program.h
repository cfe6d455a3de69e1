#pragma once

#include <functional>

namespace ovmail::app {
struct App;
}

namespace ovmail::host {

// The web host's program: reads its arguments, serves until SIGTERM or SIGINT, then stops the
// jobs and commands within their grace period. `started` runs once the accounts are loaded,
// before the address is printed (the tests start their own jobs there). Answers the exit code.
int run_web_host(int argc, char** argv, const std::function<void(app::App&)>& started = {});

}  // namespace ovmail::host
