#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mime/message.h"

// What the composer needs to answer or forward a stored message.
namespace ovmail::message {

struct ForwardedAttachment {
  std::uint64_t index = 0;  // its index among the stored message's attachments
  std::string name;
  std::uint64_t size = 0;
};

struct ReplyContext {
  std::vector<std::string> to;
  std::vector<std::string> cc;
  std::string subject;
  std::string quoteHtml;
  std::optional<std::string> inReplyTo;
  std::optional<std::string> references;
  std::vector<ForwardedAttachment> attachments;
};

// `mode` is "replyAll", "forward", or anything else for a reply to the sender; `own_address`
// is the account's address, whose entries leave the recipients of a reply to all. Throws
// ovmail::Error("Message illisible") when the bytes hold no message.
ReplyContext build_reply_context(std::string_view mode, std::string_view own_address,
                                 std::string_view raw);

// "Re : {}" unless the subject already starts with "re:" or "réf:" (any case, leading white
// space ignored); "Tr : {}" unless it starts with "tr:", "fwd:" or "fw:".
std::string reply_subject(std::string_view subject);
std::string forward_subject(std::string_view subject);

// "dd/mm/yyyy à hh:mm" with the header's own wall-clock fields; "" without a date.
std::string date_text(const std::optional<mime::Date>& date);

nlohmann::ordered_json to_json(const ReplyContext& context);

}  // namespace ovmail::message
