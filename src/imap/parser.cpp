/*
 * Parses one complete server response, whose literal bytes sit inline after their headers, into a
 * Response by recursive descent. parse_response checks for the closing CRLF, and Parser then moves
 * one cursor forward through the bytes, with each method consuming its grammar rule. Any mismatch
 * returns a ParseError holding the offset where it was found. Unknown untagged data and unknown
 * codes are kept as text rather than failing. parse_date_time, which stands apart, turns an IMAP
 * date-time into milliseconds since the Unix epoch in UTC.
 */
#include "imap/parser.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>

#include "core/utf8.h"

namespace ovmail::imap {
namespace {

// ATOM-CHAR: any CHAR except atom-specials.
bool is_atom_char(char c) {
  // Control bytes, DEL and every byte above 127 are refused. Of the excluded characters, only ']'
  // comes back in astrings.
  auto u = static_cast<unsigned char>(c);
  if (u <= 0x1f || u >= 0x7f) return false;
  switch (c) {
    case '(':
    case ')':
    case '{':
    case ' ':
    case '%':
    case '*':
    case '"':
    case '\\':
    case ']':
      return false;
    default:
      return true;
  }
}

// A tag or mailbox name may hold ']', which an atom may not.
bool is_astring_char(char c) { return is_atom_char(c) || c == ']'; }

// Recursive descent over one response, one method per grammar rule (named after it).
class Parser {
 public:
  // Only a view of the bytes is held, so they must outlive the parser; every returned string_view
  // points into them.
  explicit Parser(std::string_view input) : m_in(input) {}

  Result<Response, ParseError> parse_response() {
    // A continuation never has a tag; '*' marks untagged data, and anything else must begin with a
    // tag.
    if (peek() == '+') return parse_continue_req();
    std::string_view tag;
    if (peek() == '*') {
      ++m_pos;
    } else {
      tag = OVM_TRY(parse_tag());
    }
    OVM_TRY(expect(' '));
    // A tagged response can only be a completion: OK, NO, BAD, BYE or PREAUTH.
    if (!tag.empty()) {
      auto status = OVM_TRY(parse_resp_cond());
      status.tag = std::string(tag);
      OVM_TRY(parse_crlf());
      return Response(std::move(status));
    }
    // Untagged data that starts with a digit is EXISTS, RECENT, EXPUNGE or FETCH, which carry
    // their number first.
    if (is_digit(peek())) return parse_message_data();
    std::size_t name_start = m_pos;
    std::string_view name = OVM_TRY(parse_atom());
    // The cursor goes back to the word because parse_resp_cond reads the condition word itself.
    m_pos = name_start;
    for (std::string_view word : {"OK", "NO", "BAD", "BYE", "PREAUTH"}) {
      if (ascii_iequals(name, word)) {
        auto status = OVM_TRY(parse_resp_cond());
        OVM_TRY(parse_crlf());
        return Response(std::move(status));
      }
    }
    // For the other kinds the name stays consumed, and each branch reads on from just after it.
    m_pos = name_start + name.size();
    if (ascii_iequals(name, "CAPABILITY")) {
      Capabilities caps{OVM_TRY(parse_capability_list())};
      OVM_TRY(parse_crlf());
      return Response(std::move(caps));
    }
    if (ascii_iequals(name, "FLAGS")) {
      OVM_TRY(expect(' '));
      Flags flags{OVM_TRY(parse_flag_list())};
      OVM_TRY(parse_crlf());
      return Response(std::move(flags));
    }
    if (ascii_iequals(name, "LIST") || ascii_iequals(name, "LSUB")) {
      OVM_TRY(expect(' '));
      auto listing = OVM_TRY(parse_mailbox_list());
      listing.lsub = ascii_iequals(name, "LSUB");
      OVM_TRY(parse_crlf());
      return Response(std::move(listing));
    }
    if (ascii_iequals(name, "STATUS")) return parse_status_data();
    if (ascii_iequals(name, "SEARCH")) return parse_search_data();
    // An untagged keyword not handled here keeps the rest of the line as text, so "* XFOO a b"
    // gives name XFOO and text "a b".
    OtherData other{std::string(name), {}};
    if (peek() == ' ') ++m_pos;
    other.text = std::string(rest_of_line());
    OVM_TRY(parse_crlf());
    return Response(std::move(other));
  }

 private:
  // continue-req = "+" SP (resp-text / base64) CRLF; a bare "+" CRLF is accepted too.
  Result<Response, ParseError> parse_continue_req() {
    // The '+' and an optional space are skipped, and the rest of the line is kept, whether it is
    // text or base64.
    ++m_pos;
    if (peek() == ' ') ++m_pos;
    Continuation continuation{std::string(rest_of_line())};
    OVM_TRY(parse_crlf());
    return Response(std::move(continuation));
  }

  // resp-cond-state / resp-cond-bye / resp-cond-auth, up to the CRLF.
  Result<StatusResponse, ParseError> parse_resp_cond() {
    // The start is kept so that an unknown word is reported where it began.
    std::size_t start = m_pos;
    std::string_view word = OVM_TRY(parse_atom());
    StatusResponse status;
    if (ascii_iequals(word, "OK")) {
      status.condition = Condition::Ok;
    } else if (ascii_iequals(word, "NO")) {
      status.condition = Condition::No;
    } else if (ascii_iequals(word, "BAD")) {
      status.condition = Condition::Bad;
    } else if (ascii_iequals(word, "BYE")) {
      status.condition = Condition::Bye;
    } else if (ascii_iequals(word, "PREAUTH")) {
      status.condition = Condition::Preauth;
    } else {
      return error_at(start, "expected OK, NO, BAD, BYE or PREAUTH");
    }
    // resp-text; servers that send no text at all are tolerated.
    if (peek() == ' ') {
      // A bracketed code comes only right after the first space. After its ']' one space is
      // skipped, and what follows is the text.
      ++m_pos;
      if (peek() == '[') {
        ++m_pos;
        status.code = OVM_TRY(parse_resp_text_code());
        OVM_TRY(expect(']'));
        if (peek() == ' ') ++m_pos;
      }
    }
    status.text = std::string(rest_of_line());
    return status;
  }

  // resp-text-code; codes of an unexpected shape are kept as Other with their text.
  Result<ResponseCode, ParseError> parse_resp_text_code() {
    ResponseCode code;
    std::size_t name_start = m_pos;
    while (m_pos < m_in.size() && is_atom_char(m_in[m_pos])) ++m_pos;
    // The name ends at the first space or ']', since neither is an atom character.
    if (m_pos == name_start) return error_at(m_pos, "expected a response code");
    code.name = std::string(m_in.substr(name_start, m_pos - name_start));
    std::size_t args_start = m_pos;
    std::size_t close = m_in.find(']', m_pos);
    // The ']' must lie before the final CRLF; a bracket found inside the CRLF or past it counts as
    // missing.
    if (close == std::string_view::npos || close > m_in.size() - 2) {
      return error_at(m_pos, "response code without ']'");
    }
    // On success typed_code leaves the cursor on ']', which the caller then consumes.
    if (typed_code(code)) return code;
    // The code falls back to Other: everything typed_code may have filled is reset, and the raw
    // arguments up to the first ']' are kept. "UIDNEXT abc" becomes Other with text "abc".
    m_pos = args_start;
    code.kind = ResponseCode::Kind::Other;
    code.items.clear();
    code.number = 0;
    code.uids.clear();
    code.destination_uids.clear();
    if (peek() == ' ') ++m_pos;
    code.text = std::string(m_in.substr(m_pos, close - m_pos));
    m_pos = close;
    return code;
  }

  // A code counts as typed only if its arguments parse and end exactly at ']'; false sends it to
  // the Other fallback. Unknown names fall through to false without setting a kind.
  bool typed_code(ResponseCode& code) {
    using Kind = ResponseCode::Kind;
    const std::string& n = code.name;
    // For codes without arguments, any text before ']' makes the match fail.
    auto no_args = [&](Kind kind) {
      code.kind = kind;
      return peek() == ']';
    };
    if (ascii_iequals(n, "ALERT")) return no_args(Kind::Alert);
    if (ascii_iequals(n, "READ-ONLY")) return no_args(Kind::ReadOnly);
    if (ascii_iequals(n, "READ-WRITE")) return no_args(Kind::ReadWrite);
    if (ascii_iequals(n, "TRYCREATE")) return no_args(Kind::TryCreate);
    // The capability names follow the code name, separated by spaces, as in the CAPABILITY
    // response.
    if (ascii_iequals(n, "CAPABILITY")) {
      code.kind = Kind::Capability;
      auto caps = parse_capability_list();
      if (!caps) return false;
      code.items = std::move(caps.value());
      return peek() == ']';
    }
    if (ascii_iequals(n, "PERMANENTFLAGS")) {
      code.kind = Kind::PermanentFlags;
      if (!expect(' ')) return false;
      auto flags = parse_flag_list();
      if (!flags) return false;
      code.items = std::move(flags.value());
      return peek() == ']';
    }
    // Reads " number" into code.number. For APPENDUID and COPYUID this is the first argument, the
    // UIDVALIDITY of RFC 4315.
    auto number_arg = [&](Kind kind) {
      code.kind = kind;
      if (!expect(' ')) return false;
      auto number = parse_number();
      if (!number) return false;
      code.number = number.value();
      return true;
    };
    if (ascii_iequals(n, "UIDVALIDITY")) return number_arg(Kind::Uidvalidity) && peek() == ']';
    if (ascii_iequals(n, "UIDNEXT")) return number_arg(Kind::Uidnext) && peek() == ']';
    if (ascii_iequals(n, "UNSEEN")) return number_arg(Kind::Unseen) && peek() == ']';
    // "APPENDUID 38 12" gives number 38 and uids "12". An empty set fails the typed match.
    if (ascii_iequals(n, "APPENDUID")) {
      if (!number_arg(Kind::AppendUid) || !expect(' ')) return false;
      code.uids = parse_sequence_set();
      return !code.uids.empty() && peek() == ']';
    }
    // COPYUID carries the source set and then the destination set, each kept as text.
    if (ascii_iequals(n, "COPYUID")) {
      if (!number_arg(Kind::CopyUid) || !expect(' ')) return false;
      code.uids = parse_sequence_set();
      if (code.uids.empty() || !expect(' ')) return false;
      code.destination_uids = parse_sequence_set();
      return !code.destination_uids.empty() && peek() == ']';
    }
    return false;
  }

  // sequence-set, kept as text: digits, ":", "," and "*".
  std::string parse_sequence_set() {
    // The set is not checked for shape; an empty result tells callers that no set was there.
    std::size_t start = m_pos;
    while (m_pos < m_in.size() && (is_digit(m_in[m_pos]) || m_in[m_pos] == ':' ||
                                   m_in[m_pos] == ',' || m_in[m_pos] == '*')) {
      ++m_pos;
    }
    return std::string(m_in.substr(start, m_pos - start));
  }

  // capability-data = "CAPABILITY" *(SP capability); the name was read by the caller.
  Result<std::vector<std::string>, ParseError> parse_capability_list() {
    // Atoms separated by spaces are read until something other than a space follows; the caller
    // then checks for ']' or CRLF.
    std::vector<std::string> names;
    while (peek() == ' ') {
      ++m_pos;
      if (peek() == ']' || peek() == '\r') break;  // a trailing space, as some servers send
      names.emplace_back(OVM_TRY(parse_atom()));
    }
    return names;
  }

  // flag-list = "(" [flag *(SP flag)] ")"; flag = "\" atom / "\*" / atom.
  Result<std::vector<std::string>, ParseError> parse_flag_list() {
    // An empty list "()" gives no flags. Past the end peek() yields '\0', so parse_flag fails
    // rather than looping.
    OVM_TRY(expect('('));
    std::vector<std::string> flags;
    while (peek() != ')') {
      if (!flags.empty()) OVM_TRY(expect(' '));
      flags.push_back(OVM_TRY(parse_flag()));
    }
    ++m_pos;
    return flags;
  }

  Result<std::string, ParseError> parse_flag() {
    std::size_t start = m_pos;
    // "\*" needs its own case because '*' is not an atom character. Other system flags keep their
    // backslash, so "\Seen" is returned whole.
    if (peek() == '\\') {
      ++m_pos;
      if (peek() == '*') {
        ++m_pos;
        return std::string("\\*");
      }
    }
    OVM_TRY(parse_atom());
    return std::string(m_in.substr(start, m_pos - start));
  }

  // mailbox-list = "(" [mbx-list-flags] ")" SP (DQUOTE QUOTED-CHAR DQUOTE / nil) SP mailbox
  //                [SP mbox-list-extended]
  Result<MailboxListing, ParseError> parse_mailbox_list() {
    MailboxListing listing;
    listing.attributes = OVM_TRY(parse_flag_list());
    OVM_TRY(expect(' '));
    // The delimiter is a one-character quoted string or NIL, which leaves it at its default.
    if (peek() == '"') {
      std::size_t start = m_pos;
      std::string delimiter = OVM_TRY(parse_quoted());
      // The check runs after unescaping, so a delimiter sent as "\\" is the single character
      // backslash.
      if (delimiter.size() != 1) return error_at(start, "delimiter is not one character");
      listing.delimiter = delimiter[0];
    } else {
      OVM_TRY(parse_nil());
    }
    OVM_TRY(expect(' '));
    listing.name = OVM_TRY(parse_astring());
    // Any extended listing data after the name is read over as one value and not kept.
    if (peek() == ' ') {
      ++m_pos;
      OVM_TRY(skip_value());
    }
    return listing;
  }

  // mailbox-data =/ "STATUS" SP mailbox SP "(" [status-att-list] ")"
  Result<Response, ParseError> parse_status_data() {
    OVM_TRY(expect(' '));
    MailboxStatus status;
    status.mailbox = OVM_TRY(parse_astring());
    OVM_TRY(expect(' '));
    OVM_TRY(expect('('));
    bool first = true;
    while (peek() != ')') {
      if (!first) OVM_TRY(expect(' '));
      first = false;
      std::string_view name = OVM_TRY(parse_atom());
      OVM_TRY(expect(' '));
      std::size_t value_start = m_pos;
      // Values are read as 64-bit so that larger items not listed below can be read and dropped.
      // Only the five known items must fit in 32 bits.
      std::uint64_t value = OVM_TRY(parse_number64());
      std::optional<std::uint32_t>* field = nullptr;
      if (ascii_iequals(name, "MESSAGES")) field = &status.messages;
      if (ascii_iequals(name, "RECENT")) field = &status.recent;
      if (ascii_iequals(name, "UIDNEXT")) field = &status.uidnext;
      if (ascii_iequals(name, "UIDVALIDITY")) field = &status.uidvalidity;
      if (ascii_iequals(name, "UNSEEN")) field = &status.unseen;
      if (field) {
        if (value > UINT32_MAX) return error_at(value_start, "number out of range");
        *field = static_cast<std::uint32_t>(value);
      }
    }
    ++m_pos;
    OVM_TRY(parse_crlf());
    return Response(std::move(status));
  }

  // mailbox-data =/ "SEARCH" *(SP nz-number) [SP "(" "MODSEQ" SP number ")"]
  Result<Response, ParseError> parse_search_data() {
    SearchResult result;
    // The loop ends at CRLF, so a trailing space before it is tolerated. A parenthesised MODSEQ
    // group is skipped and ends the list.
    while (peek() == ' ') {
      ++m_pos;
      if (peek() == '(') {
        OVM_TRY(skip_value());
        break;
      }
      if (peek() == '\r') break;
      result.numbers.push_back(OVM_TRY(parse_number()));
    }
    OVM_TRY(parse_crlf());
    return Response(std::move(result));
  }

  // message-data = nz-number SP ("EXPUNGE" / ("FETCH" SP msg-att)); mailbox-data =/
  // number SP "EXISTS" / number SP "RECENT"
  Result<Response, ParseError> parse_message_data() {
    // The leading number must fit in 32 bits. It is the message number for FETCH and EXPUNGE and
    // the count for EXISTS and RECENT.
    std::uint32_t number = OVM_TRY(parse_number());
    OVM_TRY(expect(' '));
    std::size_t word_start = m_pos;
    std::string_view word = OVM_TRY(parse_atom());
    Response response;
    if (ascii_iequals(word, "EXISTS")) {
      response = Exists{number};
    } else if (ascii_iequals(word, "RECENT")) {
      response = Recent{number};
    } else if (ascii_iequals(word, "EXPUNGE")) {
      response = Expunge{number};
    } else if (ascii_iequals(word, "FETCH")) {
      OVM_TRY(expect(' '));
      FetchData fetch = OVM_TRY(parse_msg_att());
      fetch.sequence = number;
      response = std::move(fetch);
    } else {
      // A word of the server's own after a number: kept by name, like other unknown data.
      m_pos = word_start + word.size();
      if (peek() == ' ') ++m_pos;
      // The number comes first in the text, so "* 5 XFOO bar" gives name XFOO and text "5 bar".
      OtherData other{std::string(word), std::to_string(number)};
      if (std::string_view rest = rest_of_line(); !rest.empty()) {
        other.text += " " + std::string(rest);
      }
      response = std::move(other);
    }
    OVM_TRY(parse_crlf());
    return response;
  }

  // msg-att = "(" (msg-att-dynamic / msg-att-static) *(SP (msg-att-dynamic / msg-att-static)) ")"
  Result<FetchData, ParseError> parse_msg_att() {
    // Items are read until ')', separated by single spaces, and fill one FetchData.
    OVM_TRY(expect('('));
    FetchData fetch;
    bool first = true;
    while (peek() != ')') {
      if (!first) OVM_TRY(expect(' '));
      first = false;
      OVM_TRY(parse_msg_att_item(fetch));
    }
    ++m_pos;
    return fetch;
  }

  Result<void, ParseError> parse_msg_att_item(FetchData& fetch) {
    // Names are read with a narrower set than atoms because an atom would run on through '[' and
    // '<' into the section and origin.
    std::size_t name_start = m_pos;
    while (m_pos < m_in.size() &&
           (std::isalnum(static_cast<unsigned char>(m_in[m_pos])) || m_in[m_pos] == '.' ||
            m_in[m_pos] == '-' || m_in[m_pos] == '_')) {
      ++m_pos;
    }
    std::string_view name = m_in.substr(name_start, m_pos - name_start);
    if (name.empty()) return error_at(m_pos, "expected a message attribute");
    // "BODY[HEADER]<0> {12}" gives section "HEADER", origin 0 and the twelve literal bytes. A NIL
    // body is kept as an empty optional.
    if (peek() == '[') {
      std::string section = OVM_TRY(parse_section());
      std::optional<std::uint32_t> origin;
      if (peek() == '<') {
        ++m_pos;
        origin = OVM_TRY(parse_number());
        OVM_TRY(expect('>'));
      }
      OVM_TRY(expect(' '));
      // Sections of other items are read over, and only their names are recorded in skipped.
      if (ascii_iequals(name, "BODY") || ascii_iequals(name, "BODY.PEEK")) {
        auto data = OVM_TRY(parse_nstring());
        fetch.sections.push_back({std::move(section), origin, std::move(data)});
      } else {
        OVM_TRY(skip_value());
        fetch.skipped.emplace_back(name);
      }
      return {};
    }
    OVM_TRY(expect(' '));
    if (ascii_iequals(name, "UID")) {
      fetch.uid = OVM_TRY(parse_number());
    } else if (ascii_iequals(name, "FLAGS")) {
      fetch.flags = OVM_TRY(parse_flag_list());
    } else if (ascii_iequals(name, "INTERNALDATE")) {
      fetch.internal_date = OVM_TRY(parse_string());
    } else if (ascii_iequals(name, "RFC822.SIZE")) {
      fetch.rfc822_size = OVM_TRY(parse_number());
    } else if (ascii_iequals(name, "ENVELOPE")) {
      fetch.envelope = OVM_TRY(parse_envelope());
    } else if (ascii_iequals(name, "RFC822") || ascii_iequals(name, "RFC822.HEADER") ||
               ascii_iequals(name, "RFC822.TEXT")) {
      auto data = OVM_TRY(parse_nstring());
      // The RFC822 forms are stored under the section names BODY[] would use: empty, HEADER and
      // TEXT.
      std::string section = ascii_iequals(name, "RFC822")          ? ""
                            : ascii_iequals(name, "RFC822.HEADER") ? "HEADER"
                                                                   : "TEXT";
      fetch.sections.push_back({std::move(section), std::nullopt, std::move(data)});
    } else {
      // BODY, BODYSTRUCTURE, MODSEQ and the like: read over as one balanced value.
      OVM_TRY(skip_value());
      fetch.skipped.emplace_back(name);
    }
    return {};
  }

  // section = "[" [section-spec] "]", kept as the text between the brackets.
  Result<std::string, ParseError> parse_section() {
    // The text between the brackets is kept raw, for example "HEADER.FIELDS (SUBJECT)".
    OVM_TRY(expect('['));
    std::size_t start = m_pos;
    // Quoted strings are tracked so that a ']' inside quotes does not end the section; inside
    // quotes a backslash skips the next byte.
    bool quoted = false;
    while (m_pos < m_in.size() && (quoted || m_in[m_pos] != ']')) {
      char c = m_in[m_pos];
      if (c == '\r' || c == '\n') return error_at(m_pos, "section without ']'");
      if (quoted && c == '\\') {
        ++m_pos;
      } else if (c == '"') {
        quoted = !quoted;
      }
      ++m_pos;
    }
    // Running out of input before the ']' is an error, reported at the section's start.
    if (m_pos >= m_in.size()) return error_at(start, "section without ']'");
    std::string section(m_in.substr(start, m_pos - start));
    ++m_pos;
    return section;
  }

  // envelope = "(" env-date SP env-subject SP env-from SP env-sender SP env-reply-to SP env-to
  //            SP env-cc SP env-bcc SP env-in-reply-to SP env-message-id ")"
  Result<Envelope, ParseError> parse_envelope() {
    // The ten fields come in fixed order with single spaces between them; no field may be left
    // out.
    OVM_TRY(expect('('));
    Envelope envelope;
    envelope.date = OVM_TRY(parse_nstring());
    OVM_TRY(expect(' '));
    envelope.subject = OVM_TRY(parse_nstring());
    // The six address lists are read in turn: from, sender, reply-to, to, cc and bcc.
    for (auto* list : {&envelope.from, &envelope.sender, &envelope.reply_to, &envelope.to,
                       &envelope.cc, &envelope.bcc}) {
      OVM_TRY(expect(' '));
      *list = OVM_TRY(parse_address_list());
    }
    OVM_TRY(expect(' '));
    envelope.in_reply_to = OVM_TRY(parse_nstring());
    OVM_TRY(expect(' '));
    envelope.message_id = OVM_TRY(parse_nstring());
    OVM_TRY(expect(')'));
    return envelope;
  }

  // env-from etc. = "(" 1*address ")" / nil. Spaces between addresses are tolerated.
  Result<std::vector<Address>, ParseError> parse_address_list() {
    std::vector<Address> addresses;
    // NIL gives an empty list, which cannot be told apart from a list with no addresses.
    if (peek() != '(') {
      OVM_TRY(parse_nil());
      return addresses;
    }
    ++m_pos;
    while (peek() != ')') {
      // Addresses normally follow each other with no space, but one space between them is also
      // accepted.
      if (!addresses.empty() && peek() == ' ') ++m_pos;
      addresses.push_back(OVM_TRY(parse_address()));
    }
    ++m_pos;
    return addresses;
  }

  // address = "(" addr-name SP addr-adl SP addr-mailbox SP addr-host ")"
  Result<Address, ParseError> parse_address() {
    OVM_TRY(expect('('));
    Address address;
    address.name = OVM_TRY(parse_nstring());
    OVM_TRY(expect(' '));
    address.route = OVM_TRY(parse_nstring());
    OVM_TRY(expect(' '));
    address.mailbox = OVM_TRY(parse_nstring());
    OVM_TRY(expect(' '));
    address.host = OVM_TRY(parse_nstring());
    OVM_TRY(expect(')'));
    return address;
  }

  // Any value of a list: nil, number, atom (with a section), string, or a parenthesised list.
  Result<void, ParseError> skip_value(int depth = 0) {
    // Nesting is capped at 64 to bound recursion on hostile input. An empty list "()" and a
    // trailing space before ')' are accepted.
    if (depth > 64) return error_at(m_pos, "nested too deeply");
    char c = peek();
    if (c == '(') {
      ++m_pos;
      bool first = true;
      while (peek() != ')') {
        if (!first && peek() == ' ') ++m_pos;
        first = false;
        if (peek() == ')') break;
        OVM_TRY(skip_value(depth + 1));
      }
      ++m_pos;
      return {};
    }
    // Quoted strings, literals and literal8 are consumed whole, including their inline bytes.
    if (c == '"' || c == '{' || c == '~') {
      OVM_TRY(parse_string());
      return {};
    }
    std::size_t start = m_pos;
    // Atoms, numbers, NIL and flags with a backslash are runs of these characters. A section
    // inside, as in BODY[HEADER.FIELDS (A B)], is taken whole, spaces included.
    while (m_pos < m_in.size() && (is_astring_char(m_in[m_pos]) || m_in[m_pos] == '\\')) {
      if (m_in[m_pos] == '[') {
        OVM_TRY(parse_section());
        continue;
      }
      ++m_pos;
    }
    if (m_pos == start) return error_at(m_pos, "expected a value");
    return {};
  }

  // astring = 1*ASTRING-CHAR / string
  Result<std::string, ParseError> parse_astring() {
    // A quoted or literal name is unescaped or taken raw; otherwise the run may hold ']'.
    char c = peek();
    if (c == '"' || c == '{' || c == '~') return parse_string();
    std::size_t start = m_pos;
    while (m_pos < m_in.size() && is_astring_char(m_in[m_pos])) ++m_pos;
    if (m_pos == start) return error_at(m_pos, "expected an astring");
    return std::string(m_in.substr(start, m_pos - start));
  }

  // nstring = string / nil
  Result<std::optional<std::string>, ParseError> parse_nstring() {
    // NIL gives an empty optional while "" gives an empty string, so callers can tell the two
    // apart.
    char c = peek();
    if (c == '"' || c == '{' || c == '~')
      return std::optional<std::string>(OVM_TRY(parse_string()));
    OVM_TRY(parse_nil());
    return std::optional<std::string>();
  }

  // string = quoted / literal
  Result<std::string, ParseError> parse_string() {
    // Anything that is not a quote goes to parse_literal, which fails at its expected '{'.
    if (peek() == '"') return parse_quoted();
    return parse_literal();
  }

  // quoted = DQUOTE *QUOTED-CHAR DQUOTE. Eight-bit bytes are kept as they come.
  Result<std::string, ParseError> parse_quoted() {
    // The error offset points at the opening quote.
    std::size_t start = m_pos;
    OVM_TRY(expect('"'));
    std::string text;
    while (m_pos < m_in.size()) {
      char c = m_in[m_pos];
      if (c == '"') {
        ++m_pos;
        return text;
      }
      // A quoted string cannot cross a line end, so CR or LF before the closing quote is an error.
      if (c == '\r' || c == '\n') break;
      // Any byte after a backslash is taken as is, so "a\"b" yields a"b.
      if (c == '\\') {
        ++m_pos;
        if (m_pos >= m_in.size() || m_in[m_pos] == '\r') break;
        c = m_in[m_pos];
      }
      text.push_back(c);
      ++m_pos;
    }
    return error_at(start, "unterminated quoted string");
  }

  // literal = "{" number "}" CRLF *CHAR8 (and literal8 with "~"; "+" tolerated)
  Result<std::string, ParseError> parse_literal() {
    // The literal's bytes must follow its header's CRLF in the same input, so "{5}\r\nhello"
    // yields hello.
    std::size_t start = m_pos;
    if (peek() == '~') ++m_pos;
    OVM_TRY(expect('{'));
    std::uint64_t size = OVM_TRY(parse_number64());
    // A '+' left by LITERAL+ syntax is tolerated before the '}'.
    if (peek() == '+') ++m_pos;
    OVM_TRY(expect('}'));
    if (!m_in.substr(m_pos).starts_with("\r\n")) return error_at(m_pos, "expected CRLF");
    m_pos += 2;
    // The size is checked against what is left before any bytes are cut, so an oversized count
    // fails instead of reading past the end.
    if (size > m_in.size() - m_pos) return error_at(start, "literal longer than the input");
    std::string data(m_in.substr(m_pos, size));
    m_pos += size;
    return data;
  }

  Result<void, ParseError> parse_nil() {
    // The match ignores case and needs a non-atom character or the end after it, so "NILS" is not
    // taken as NIL.
    if (m_in.size() - m_pos >= 3 && ascii_iequals(m_in.substr(m_pos, 3), "NIL") &&
        (m_pos + 3 >= m_in.size() || !is_atom_char(m_in[m_pos + 3]))) {
      m_pos += 3;
      return {};
    }
    return error_at(m_pos, "expected NIL");
  }

  // atom = 1*ATOM-CHAR
  Result<std::string_view, ParseError> parse_atom() {
    // The returned view points into the input, not into a copy.
    std::size_t start = m_pos;
    while (m_pos < m_in.size() && is_atom_char(m_in[m_pos])) ++m_pos;
    if (m_pos == start) return error_at(m_pos, "expected an atom");
    return m_in.substr(start, m_pos - start);
  }

  // tag = 1*<any ASTRING-CHAR except "+">
  Result<std::string_view, ParseError> parse_tag() {
    // The '+' is left out so that a continuation can never read as a tag.
    std::size_t start = m_pos;
    while (m_pos < m_in.size() && is_astring_char(m_in[m_pos]) && m_in[m_pos] != '+') ++m_pos;
    if (m_pos == start) return error_at(m_pos, "expected a tag");
    return m_in.substr(start, m_pos - start);
  }

  // number = 1*DIGIT, an unsigned 32-bit value
  Result<std::uint32_t, ParseError> parse_number() {
    // Numbers are read wide and then narrowed, so 4294967296 fails with the offset of its first
    // digit.
    std::size_t start = m_pos;
    std::uint64_t value = OVM_TRY(parse_number64());
    if (value > UINT32_MAX) return error_at(start, "number out of range");
    return static_cast<std::uint32_t>(value);
  }

  Result<std::uint64_t, ParseError> parse_number64() {
    std::size_t start = m_pos;
    std::uint64_t value = 0;
    while (m_pos < m_in.size() && is_digit(m_in[m_pos])) {
      // Any value above this bound could overflow after multiplying by ten and adding a digit. The
      // bound is conservative, so the very largest 64-bit values, UINT64_MAX among them, are
      // refused.
      if (value > (UINT64_MAX - 9) / 10) return error_at(start, "number out of range");
      value = value * 10 + static_cast<std::uint64_t>(m_in[m_pos] - '0');
      ++m_pos;
    }
    if (m_pos == start) return error_at(m_pos, "expected a number");
    return value;
  }

  Result<void, ParseError> parse_crlf() {
    // The CRLF must be exactly the last two bytes, so anything left over before it makes the whole
    // response fail.
    if (m_in.size() - m_pos == 2 && m_in[m_pos] == '\r' && m_in[m_pos + 1] == '\n') {
      m_pos += 2;
      return {};
    }
    return error_at(m_pos, "expected end of line");
  }

  Result<void, ParseError> expect(char c) {
    if (peek() != c) return error_at(m_pos, std::string("expected '") + c + "'");
    ++m_pos;
    return {};
  }

  // The text up to the final CRLF (which stays unread).
  std::string_view rest_of_line() {
    // parse_response guarantees at least three bytes ending in CRLF, so end is the position of the
    // final CR. Any inline literal bytes come back raw within the text.
    std::size_t end = m_in.size() >= 2 ? m_in.size() - 2 : m_in.size();
    if (m_pos > end) return {};
    std::string_view text = m_in.substr(m_pos, end - m_pos);
    m_pos = end;
    return text;
  }

  // Past the end peek() returns '\0', which no loop waits for, so each loop ends by failing in its
  // element parser rather than reading past the end.
  char peek() const { return m_pos < m_in.size() ? m_in[m_pos] : '\0'; }
  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  // The offset is counted from the start of the response bytes.
  Unexpected<ParseError> error_at(std::size_t offset, std::string reason) const {
    return fail(ParseError{offset, std::move(reason)});
  }

  std::string_view m_in;
  std::size_t m_pos = 0;
};

}  // namespace

// The shortest response accepted is three bytes, such as "+\r\n". A missing CRLF is reported at
// the end offset.
Result<Response, ParseError> parse_response(std::string_view bytes) {
  if (bytes.size() < 3 || !bytes.ends_with("\r\n")) {
    return fail(ParseError{bytes.size(), "response without CRLF"});
  }
  return Parser(bytes).parse_response();
}

std::optional<std::int64_t> parse_date_time(std::string_view text, DateForm form) {
  // date-day-fixed "-" date-month "-" date-year SP time SP zone
  std::string padded;
  // Lenient form strips leading spaces and then pads a one-digit day back to the fixed layout.
  if (form == DateForm::Lenient) {
    text.remove_prefix(std::min(text.find_first_not_of(' '), text.size()));
    // A 25-character text with '-' at index 1 has a one-digit day, and the leading space brings it
    // to 26.
    if (text.size() == 25 && text[1] == '-') {
      padded = " " + std::string(text);
      text = padded;
    }
  }
  // Reads len digits at pos, giving none when out of range or on a non-digit. In any two-digit
  // field a leading space is skipped, so " 7" reads as 7.
  auto number = [&](std::size_t pos, std::size_t len) -> std::optional<int> {
    if (pos + len > text.size()) return std::nullopt;
    int value = 0;
    for (std::size_t i = pos; i < pos + len; ++i) {
      char c = text[i];
      if (c == ' ' && i == pos && len == 2) continue;  // " 7" for the day
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + (c - '0');
    }
    return value;
  };
  // Only the fixed layout "DD-Mon-YYYY HH:MM:SS +HHMM", 26 characters, is accepted.
  if (text.size() != 26) return std::nullopt;
  static constexpr std::array<std::string_view, 12> kMonths = {
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  auto day = number(0, 2);
  // The month is the three letters at offset 3, matched without regard to case; its index gives 1
  // to 12.
  auto month_it = std::find_if(kMonths.begin(), kMonths.end(), [&](std::string_view m) {
    return ascii_iequals(m, text.substr(3, 3));
  });
  auto year = number(7, 4);
  auto hour = number(12, 2);
  auto minute = number(15, 2);
  auto second = number(18, 2);
  auto zone_hours = number(22, 2);
  auto zone_minutes = number(24, 2);
  // Separators must sit at fixed places: '-' at 2 and 6, spaces at 11 and 20, ':' at 14 and 17,
  // and the zone sign at 21.
  if (!day || month_it == kMonths.end() || !year || !hour || !minute || !second || !zone_hours ||
      !zone_minutes || text[2] != '-' || text[6] != '-' || text[11] != ' ' || text[14] != ':' ||
      text[17] != ':' || text[20] != ' ' || (text[21] != '+' && text[21] != '-')) {
    return std::nullopt;
  }
  int month = static_cast<int>(month_it - kMonths.begin()) + 1;
  // A second of 60 is allowed for a leap second.
  if (*day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 60 || *zone_minutes > 59) {
    return std::nullopt;
  }
  // February is listed with 29 days and cut to 28 in years that are not leap years.
  static constexpr int kDaysInMonth[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = *year % 4 == 0 && (*year % 100 != 0 || *year % 400 == 0);
  if (*day > kDaysInMonth[month - 1] || (month == 2 && !leap && *day > 28)) return std::nullopt;
  // Days from the civil date (Howard Hinnant's algorithm), proleptic Gregorian.
  int y = *year - (month <= 2 ? 1 : 0);
  // Eras of 400 years hold 146097 days. The year is shifted to begin in March, so a leap day falls
  // last.
  int era = (y >= 0 ? y : y - 399) / 400;
  int yoe = y - era * 400;
  // Months count from March: March gives mp 0 and doy = day - 1, April gives 1 and 31 + day - 1,
  // and January and February give 10 and 11.
  int mp = (month + 9) % 12;
  int doy = (153 * mp + 2) / 5 + *day - 1;
  int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // The constant 719468 moves the count so that day 0 is the Unix epoch.
  std::int64_t days = static_cast<std::int64_t>(era) * 146097 + doe - 719468;
  std::int64_t seconds = days * 86400 + *hour * 3600 + *minute * 60 + *second;
  // A zone of +0100 gives 3600 s, which is subtracted to reach UTC; -0230 gives -9000, which is
  // added.
  std::int64_t offset = (*zone_hours * 3600 + *zone_minutes * 60) * (text[21] == '-' ? -1 : 1);
  // The result is in milliseconds: seconds since the epoch in UTC times 1000.
  return (seconds - offset) * 1000;
}

}  // namespace ovmail::imap
