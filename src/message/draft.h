#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "message/file_info.h"

// Reopening a stored draft in the composer.
namespace ovmail::message {

struct DraftContext {
  std::vector<std::string> to;
  std::vector<std::string> cc;
  std::vector<std::string> bcc;
  std::string subject;
  std::string html;
  std::optional<std::string> messageId;
  std::optional<std::string> inReplyTo;
  std::optional<std::string> references;
  std::vector<FileInfo> attachments;
};

struct DraftRead {
  DraftContext context;  // `attachments` still empty
  std::size_t attachment_count = 0;
};

// Reads the draft's fields. Throws ovmail::Error("Message illisible").
DraftRead read_draft(std::string_view raw);

// The folder a reopened draft's attachments go to, relative to private_temp_dir():
// "brouillon-{uid}-{milliseconds}".
std::filesystem::path reopen_folder(std::uint32_t uid, std::int64_t now_ms);

// Writes attachments 0 to count-1 of the draft, attachment i as reopen/i/<safe name>, and
// answers their FileInfo in order. Writes nothing, not even a folder, when count is 0. Throws
// ovmail::Error on the first failure (the files already written stay).
std::vector<FileInfo> write_draft_attachments(std::string_view raw, std::size_t count,
                                              const std::filesystem::path& reopen);

nlohmann::ordered_json to_json(const DraftContext& context);

}  // namespace ovmail::message
