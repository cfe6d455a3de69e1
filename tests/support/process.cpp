/*
 * Test helpers for spawning a program and collecting its exit status and output, for temporary
 * folders, for whole-file reads and writes, and for loopback TCP sockets. Sockets and pipes are
 * made close-on-exec, so a spawned child inherits only what the spawn file actions hand it.
 */
#include "support/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace ovmail::testsupport {

// Standard input is always /dev/null. Standard output goes to the pipe or to /dev/null. Standard
// error is inherited unless quiet is set.
int run_program(const std::vector<std::string>& argv, std::string* output, bool quiet) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int pipe_fds[2] = {-1, -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (output) {
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return -1;
    // dup2 gives the child a copy on fd 1 without close-on-exec, while the pipe's own descriptors
    // still close at exec.
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (quiet) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end must be closed here, or the read loop below would never see end of file
  // while the parent still held it open.
  if (output) ::close(pipe_fds[1]);
  if (rc != 0) {
    if (output) ::close(pipe_fds[0]);
    return -1;
  }
  // All output is read before waiting, so a child that writes more than the pipe holds is never
  // left blocked. A read interrupted by EINTR is retried.
  if (output) {
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
      if (n > 0) output->append(buffer, static_cast<size_t>(n));
    }
    ::close(pipe_fds[0]);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // A normal exit gives its code, so exit(3) gives 3. Death by a signal gives -1, the same as a
  // failed start.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::filesystem::path make_temp_dir(const std::string& prefix) {
  std::filesystem::path base = std::filesystem::temp_directory_path();
  std::string pattern = (base / (prefix + "-XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed for " + pattern);
  // mkdtemp creates the folder with mode 0700; 0755 lets other users enter it and read it.
  std::filesystem::permissions(pattern, std::filesystem::perms(0755));
  return pattern;
}

void remove_temp_dir(const std::filesystem::path& dir) {
  // Setting the variable to any value keeps the folder for inspection. Errors while removing are
  // ignored.
  if (std::getenv("OVMAIL_KEEP_TEST_DIRS")) return;
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void write_file(const std::filesystem::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Binding port 0 makes the kernel choose a port, and getsockname reads that choice back. The
// socket is closed before returning, so the port is only known to be free at that moment.
std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("no free port");
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

int listen_on_loopback(std::uint16_t& port, const std::string& what) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
      ::listen(fd, 64) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error(what + ": cannot listen on the loopback");
  }
  // port is written only on success; on failure the function throws and leaves port unchanged.
  port = ntohs(address.sin_port);
  return fd;
}

// A blocking connect. On the loopback, a port with no listener is refused at once and gives -1.
int connect_to_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    return fd;
  }
  if (fd >= 0) ::close(fd);
  return -1;
}

// Probes by connecting and closing at once, so a listening server sees one connection that ends
// without any data.
bool port_accepts(std::uint16_t port) {
  const int fd = connect_to_loopback(port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

}  // namespace ovmail::testsupport
