#pragma once

// The digest of a message that the assistant is given: sender, subject and a bounded body.

#include <string>
#include <string_view>

namespace ovmail::ai {

struct MessageDigest {
  std::string sender;
  std::string subject;
  std::string body;
  bool operator==(const MessageDigest&) const = default;
};

// The body keeps at most this many characters.
inline constexpr std::size_t kDigestBodyChars = 14000;

// Never fails: bytes that hold no message give three empty texts.
MessageDigest summarize_input(std::string_view raw);

// The fixed instructions of a summary, and the text that carries the digest.
extern const std::string_view kSummarySystemText;
std::string summary_user_text(const MessageDigest& digest);

}  // namespace ovmail::ai
