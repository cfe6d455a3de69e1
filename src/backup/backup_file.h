#pragma once

// Opening the files of a backup folder, which anyone may have put there: a restore reads only
// regular files that lie inside that folder. A pipe would wait for a writer for good, a device
// such as /dev/zero never ends, and a link may lead anywhere on the machine.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "core/error.h"
#include "core/files.h"

namespace ovmail::backup {

// A file of the backup that is not read, the reason as the user reads it.
class RefusedFile : public Error {
 public:
  using Error::Error;
};

// The file `name` of `dir` open for reading. Throws RefusedFile for a pipe, a device, a socket
// or a link that leaves `dir`, and Error with the system's text when it cannot be opened (a
// folder of that name among them). Neither waits: a pipe is never opened.
FileDescriptor open_backup_file(const std::filesystem::path& dir, const std::string& name);

// The whole file `name` of `dir` when open_backup_file takes it and it holds at most `limit`
// bytes; nothing otherwise, `error` receiving why.
std::optional<std::string> read_backup_file(const std::filesystem::path& dir,
                                            const std::string& name, std::size_t limit,
                                            std::string* error = nullptr);

}  // namespace ovmail::backup
