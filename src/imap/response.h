#pragma once

// Typed server responses, as the grammar reader produces them. Plain records that compare
// with == and print with debug_string, so that tests can hold tables of wire bytes -> record.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ovmail::imap {

enum class Condition { Ok, No, Bad, Bye, Preauth };

// resp-text-code: the bracketed part of a status response.
struct ResponseCode {
  enum class Kind {
    Alert,
    Capability,
    Uidvalidity,
    Uidnext,
    Unseen,
    PermanentFlags,
    ReadOnly,
    ReadWrite,
    TryCreate,
    AppendUid,
    CopyUid,
    Other
  };
  Kind kind = Kind::Other;
  std::string name;                // the atom as the server wrote it
  std::vector<std::string> items;  // CAPABILITY names, PERMANENTFLAGS flags
  std::uint32_t number = 0;        // UIDVALIDITY, UIDNEXT, UNSEEN; the UIDVALIDITY of xxxUID
  std::string uids;                // APPENDUID: the new UID(s); COPYUID: the source set
  std::string destination_uids;    // COPYUID: the destination set
  std::string text;                // arguments of any other code, unparsed
  bool operator==(const ResponseCode&) const = default;
};

// resp-cond-state / resp-cond-bye / greeting / tagged completion. An untagged one has tag "".
struct StatusResponse {
  std::string tag;
  Condition condition = Condition::Ok;
  std::optional<ResponseCode> code;
  std::string text;
  bool operator==(const StatusResponse&) const = default;
};

struct Continuation {
  std::string text;
  bool operator==(const Continuation&) const = default;
};

struct Capabilities {
  std::vector<std::string> names;
  bool operator==(const Capabilities&) const = default;
};

struct Flags {
  std::vector<std::string> flags;
  bool operator==(const Flags&) const = default;
};

struct Exists {
  std::uint32_t count = 0;
  bool operator==(const Exists&) const = default;
};

struct Recent {
  std::uint32_t count = 0;
  bool operator==(const Recent&) const = default;
};

struct Expunge {
  std::uint32_t sequence = 0;
  bool operator==(const Expunge&) const = default;
};

// LIST or LSUB data. The name is kept exactly as sent (modified UTF-7, never decoded).
struct MailboxListing {
  bool lsub = false;
  std::vector<std::string> attributes;
  std::optional<char> delimiter;
  std::string name;
  bool operator==(const MailboxListing&) const = default;
};

struct MailboxStatus {
  std::string mailbox;
  std::optional<std::uint32_t> messages;
  std::optional<std::uint32_t> recent;
  std::optional<std::uint32_t> uidnext;
  std::optional<std::uint32_t> uidvalidity;
  std::optional<std::uint32_t> unseen;
  bool operator==(const MailboxStatus&) const = default;
};

struct SearchResult {
  std::vector<std::uint32_t> numbers;
  bool operator==(const SearchResult&) const = default;
};

// One address of an envelope. RFC 3501 marks a group with an address whose host is NIL:
// its mailbox is the group's name at the start and NIL at the end.
struct Address {
  std::optional<std::string> name;
  std::optional<std::string> route;
  std::optional<std::string> mailbox;
  std::optional<std::string> host;
  bool starts_group() const { return !host && mailbox; }
  bool ends_group() const { return !host && !mailbox; }
  bool operator==(const Address&) const = default;
};

struct Envelope {
  std::optional<std::string> date;
  std::optional<std::string> subject;
  std::vector<Address> from;
  std::vector<Address> sender;
  std::vector<Address> reply_to;
  std::vector<Address> to;
  std::vector<Address> cc;
  std::vector<Address> bcc;
  std::optional<std::string> in_reply_to;
  std::optional<std::string> message_id;
  bool operator==(const Envelope&) const = default;
};

// BODY[section]<origin>. RFC822, RFC822.HEADER and RFC822.TEXT are stored as the sections
// "", "HEADER" and "TEXT", which they equal.
struct BodySection {
  std::string section;
  std::optional<std::uint32_t> origin;
  std::optional<std::string> data;  // none for NIL
  bool operator==(const BodySection&) const = default;
};

struct FetchData {
  std::uint32_t sequence = 0;
  std::optional<std::uint32_t> uid;
  std::optional<std::vector<std::string>> flags;
  std::optional<std::string> internal_date;  // as sent: "17-Jul-1996 02:44:25 -0700"
  std::optional<std::uint32_t> rfc822_size;
  std::optional<Envelope> envelope;
  std::vector<BodySection> sections;
  std::vector<std::string> skipped;  // items read over without keeping them (BODYSTRUCTURE...)
  // The response passed a bound of one message's data and was read over: it holds only its
  // number and, when the server named it first, its UID (Client::ReadOverLargeFetches).
  bool cut = false;

  // The body of the given section, or none when the response carries none (or NIL).
  const std::string* body(std::string_view section) const;
  bool operator==(const FetchData&) const = default;
};

// The data items a FETCH asks for besides UID, FLAGS and MODSEQ, which servers also send on
// their own to tell of a change made elsewhere, often with items of theirs (labels, a thread
// id): a response that carries none of the items asked for is such an update, not an answer.
class AnswerItems {
 public:
  // `items` as the FETCH sends them: "(UID FLAGS BODY.PEEK[HEADER.FIELDS (FROM)]<0.16384>)".
  explicit AnswerItems(std::string_view items);
  // Whether `fetch` answers the FETCH: it carries one of those items, or it was read over (what
  // it carried is not known). Every response answers a FETCH that asks for none of them.
  bool answered_by(const FetchData& fetch) const;

 private:
  // In lower case, as a response names them: "body" for BODY.PEEK[...], no section or origin.
  std::vector<std::string> m_names;
};

// Untagged data this client has no use for (ENABLED, ID, NAMESPACE...), kept by name.
struct OtherData {
  std::string name;
  std::string text;
  bool operator==(const OtherData&) const = default;
};

using Response =
    std::variant<StatusResponse, Continuation, Capabilities, Flags, Exists, Recent, Expunge,
                 MailboxListing, MailboxStatus, SearchResult, FetchData, OtherData>;

// A one-line description for error texts, logs and test failures.
std::string debug_string(const Response& response);
std::string debug_string(const Envelope& envelope);

}  // namespace ovmail::imap
