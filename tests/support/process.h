#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace ovmail::testsupport {

// Runs a program (looked up on PATH) and waits for it; its standard output is captured when
// asked, its standard error silenced when asked. Answers the exit status, or -1 when it could
// not be started or was killed.
int run_program(const std::vector<std::string>& argv, std::string* output = nullptr,
                bool quiet = false);

// A fresh folder under the temporary folder, readable by other users (Dovecot's processes
// run as nobody and must reach the mail folders inside).
std::filesystem::path make_temp_dir(const std::string& prefix);

// Removes a folder made by make_temp_dir, unless OVMAIL_KEEP_TEST_DIRS is set.
void remove_temp_dir(const std::filesystem::path& dir);

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& content);

// A TCP port of 127.0.0.1 free at the time of asking; throws when there is none.
std::uint16_t free_port();
// A listening socket on 127.0.0.1 at a port the system picks; `port` receives it. Throws with
// `what` in the text when it cannot listen.
int listen_on_loopback(std::uint16_t& port, const std::string& what);
// A connection to 127.0.0.1:`port` (close-on-exec), or -1 when nothing accepts it there.
int connect_to_loopback(std::uint16_t port);
// Whether something accepts connections on 127.0.0.1:`port`.
bool port_accepts(std::uint16_t port);

}  // namespace ovmail::testsupport
