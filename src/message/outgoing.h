#pragma once

#include <string>
#include <vector>

namespace ovmail::message {

// A message ready to leave: its text (CRLF lines, never a Bcc header) and its envelope.
struct OutgoingMessage {
  std::string text;
  std::string from;                     // the sender's address
  std::vector<std::string> recipients;  // every To, then Cc, then Bcc address
};

}  // namespace ovmail::message
