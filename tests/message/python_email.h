#pragma once

// What Python's email package (policy=default) reads in a mail, by read_with_email.py: another
// mail program's reading of what we write.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

namespace ovmail::testsupport {

// The JSON the reader prints for the mail's bytes; a failed reading fails the test and answers
// null.
inline nlohmann::json read_with_python_email(const std::string& raw) {
  char path[] = "/tmp/ovmail-python-email-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) {
    ADD_FAILURE() << "no temporary file for the mail";
    return nullptr;
  }
  for (std::size_t written = 0; written < raw.size();) {
    const ssize_t n = ::write(fd, raw.data() + written, raw.size() - written);
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  ::close(fd);
  std::string out;
  const std::string command =
      std::string("/usr/bin/python3 " OVMAIL_EMAIL_READER " ") + path + " 2>&1";
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
  }
  ::unlink(path);
  auto read = nlohmann::json::parse(out, nullptr, false);
  if (read.is_discarded()) {
    ADD_FAILURE() << "Python's email package failed: " << out;
    return nullptr;
  }
  return read;
}

}  // namespace ovmail::testsupport
