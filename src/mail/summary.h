#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/json.h"

namespace ovmail::imap {
struct FetchData;
}

namespace ovmail::mail {

// One row of a message list. Defaults are those a cached list takes for a missing key.
struct Summary {
  std::uint32_t uid = 0;
  std::string subject;
  std::string fromName;
  std::string fromAddress;
  std::int64_t date = 0;  // internal date, epoch milliseconds
  bool seen = true;
  bool flagged = false;
  bool answered = false;
  std::uint32_t size = 0;
  std::string to;
  bool hasAttachment = false;
  std::uint8_t category = 0;  // 0 ordinary, 1 newsletter or promotion, 2 notification
  bool operator==(const Summary&) const = default;
};

enum Category : std::uint8_t { kOrdinary = 0, kBulk = 1, kNotification = 2 };

// What the server may send of a header-field item of a summary (it cuts the rest): far below
// the client's cap on one literal, ample for any sender or list header that a program writes.
inline constexpr std::uint32_t kHeaderFieldsBound = 16 * 1024;

// The items of every FETCH that builds summaries: envelope, flags, the sender, the subject and
// the recipients as written and the headers that the category reads, never a body. The sender,
// the subject and the recipients come alone, so that no other field pushes them out of their
// bound.
inline constexpr std::string_view kSummaryFetchItems =
    "(UID FLAGS INTERNALDATE RFC822.SIZE ENVELOPE BODY.PEEK[HEADER.FIELDS (FROM)]<0.16384> "
    "BODY.PEEK[HEADER.FIELDS (SUBJECT)]<0.16384> BODY.PEEK[HEADER.FIELDS (TO)]<0.16384> "
    "BODY.PEEK[HEADER.FIELDS (CONTENT-TYPE LIST-UNSUBSCRIBE LIST-ID PRECEDENCE AUTO-SUBMITTED "
    "X-MAILIN-CAMPAIGN X-MAILIN-TAG X-CAMPAIGN X-CAMPAIGN-ID X-MC-USER X-MAILCHIMP-CAMPAIGN "
    "X-SG-EID X-CSA-COMPLAINTS X-MAILJET-CAMPAIGN X-MAILGUN-TAG X-ELASTICEMAIL-POSTBACK "
    "X-SENDINBLUE-CAMPAIGN X-NEWSLETTER FEEDBACK-ID)]<0.16384>)";

// The same for a message whose answer passed a bound of the client: no envelope (it has no
// bound), its subject and recipients from their own fields, each cut by the server.
inline constexpr std::string_view kBoundedSummaryFetchItems =
    "(UID FLAGS INTERNALDATE RFC822.SIZE BODY.PEEK[HEADER.FIELDS (FROM)]<0.16384> "
    "BODY.PEEK[HEADER.FIELDS (SUBJECT)]<0.16384> BODY.PEEK[HEADER.FIELDS (TO)]<0.16384> "
    "BODY.PEEK[HEADER.FIELDS (CONTENT-TYPE LIST-UNSUBSCRIBE LIST-ID PRECEDENCE AUTO-SUBMITTED "
    "X-MAILIN-CAMPAIGN X-MAILIN-TAG X-CAMPAIGN X-CAMPAIGN-ID X-MC-USER X-MAILCHIMP-CAMPAIGN "
    "X-SG-EID X-CSA-COMPLAINTS X-MAILJET-CAMPAIGN X-MAILGUN-TAG X-ELASTICEMAIL-POSTBACK "
    "X-SENDINBLUE-CAMPAIGN X-NEWSLETTER FEEDBACK-ID)]<0.16384>)";

static_assert(kSummaryFetchItems.find("<0.16384>") != std::string_view::npos &&
              kBoundedSummaryFetchItems.find("<0.16384>") != std::string_view::npos &&
              kHeaderFieldsBound == 16384);

Json summary_to_json(const Summary& summary);
Json summaries_to_json(const std::vector<Summary>& summaries);
// Reads one summary object as a cached list holds it: unknown keys skipped, missing keys
// defaulted, repeated keys and wrong types refused (JsonTypeError).
Summary summary_from_json(const Json& value);

// Header names in ASCII lower case to values; the first occurrence of a name wins.
using HeaderMap = std::unordered_map<std::string, std::string>;
HeaderMap parse_header_map(std::string_view bytes);

// Unicode lower case with the French accents removed ("Éléments Reçus" -> "elements recus").
std::string fold_lower(std::string_view text);

// An envelope text (subject or display name) with its encoded words decoded.
std::string decode_subject(std::string_view bytes);

// The category of a message from its summary fields and its header map.
std::uint8_t message_category(const Summary& summary, const HeaderMap& headers);

// The marks of a row from the flags of its message, all of them, as a FETCH gives them.
void read_flags(Summary& summary, const std::vector<std::string>& flags);

// One FETCH response to a summary; nothing without a UID.
std::optional<Summary> summary_from_fetch(const imap::FetchData& fetch);

// The message numbers of the newest `limit` messages of a folder of `exists` messages, as a
// FETCH range "first:last"; nothing for an empty folder. A limit of 0 counts as 1.
std::optional<std::string> recent_range(std::uint32_t exists, std::uint32_t limit);

// Newest first: date descending, then the higher UID; stable.
void sort_newest_first(std::vector<Summary>& summaries);

}  // namespace ovmail::mail
