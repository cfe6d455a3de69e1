/*
 * Implements the behaviour of the response records. FetchData::body looks up a section's data, and
 * AnswerItems turns the item list a FETCH sends into lower-case names, then judges whether a
 * FetchData answers that FETCH. debug_string renders any Response or an Envelope as one line by
 * visiting the variant with Printer, which writes each alternative through small helpers for
 * nstrings, lists and address lists. No state is shared between calls.
 */
#include "imap/response.h"

#include <algorithm>
#include <sstream>

#include "core/utf8.h"

namespace ovmail::imap {

// Returns the first section whose name matches, that has no origin and whose data is not NIL. A
// partial answer such as BODY[]<0> is never returned as the body. The pointer points into
// `sections` and lasts only while the FetchData is unchanged.
const std::string* FetchData::body(std::string_view section) const {
  for (const BodySection& body : sections) {
    if (body.section == section && !body.origin && body.data) return &*body.data;
  }
  return nullptr;
}

namespace {

// These are the items servers send unasked. Keeping them out of m_names stops an unsolicited flag
// update from counting as an answer.
bool is_update_item(std::string_view name) {
  return name == "uid" || name == "flags" || name == "modseq";
}

// `name` is already lower case. Beyond the named fields, an item counts as carried when it shows
// up among the skipped items, compared without regard to case, so a BODYSTRUCTURE that was read
// over still answers.
bool carries(const FetchData& fetch, std::string_view name) {
  if (name == "internaldate") return fetch.internal_date.has_value();
  if (name == "rfc822.size") return fetch.rfc822_size.has_value();
  if (name == "envelope") return fetch.envelope.has_value();
  // Any stored section satisfies "body" or an RFC822 item, whichever section it is: a FETCH of
  // BODY.PEEK[HEADER] is answered by a response holding BODY[TEXT].
  if ((name == "body" || name.starts_with("rfc822")) && !fetch.sections.empty()) return true;
  return std::any_of(fetch.skipped.begin(), fetch.skipped.end(),
                     [&](const std::string& skipped) { return ascii_iequals(skipped, name); });
}

}  // namespace

// Example: "(UID FLAGS BODY.PEEK[HEADER.FIELDS (FROM)]<0.16384>)" gives the words "uid" and
// "flags", which are dropped, and "body.peek", kept as "body". The "(FROM)" inside the brackets
// and the origin are jumped over, so m_names is {"body"}.
AnswerItems::AnswerItems(std::string_view items) {
  std::string word;
  const auto end_word = [&] {
    word = ascii_lower(word);
    // Strips the 5 characters of ".peek", so BODY.PEEK[...] is named as a response names it,
    // "body".
    if (word.ends_with(".peek")) word.resize(word.size() - 5);
    // The macros of RFC 3501 stand for the items they name.
    std::vector<std::string> names = {word};
    // FAST expands to internaldate and rfc822.size, ALL adds envelope, and FULL adds body as well.
    if (word == "fast" || word == "all" || word == "full") {
      names = {"internaldate", "rfc822.size"};
      if (word != "fast") names.emplace_back("envelope");
      if (word == "full") names.emplace_back("body");
    }
    for (std::string& name : names) {
      // Empty words left by adjacent separators are skipped, and each name is kept only once.
      if (!name.empty() && !is_update_item(name) &&
          std::find(m_names.begin(), m_names.end(), name) == m_names.end()) {
        m_names.push_back(std::move(name));
      }
    }
    word.clear();
  };
  for (std::size_t i = 0; i < items.size(); ++i) {
    const char c = items[i];
    if (c == '[' || c == '<') {
      // A section or an origin belongs to the item before it: read over it.
      end_word();
      // Nesting is not tracked: the first closer ends the skip. Without a closer, the rest of the
      // list is ignored.
      const std::size_t close = items.find(c == '[' ? ']' : '>', i);
      if (close == std::string_view::npos) break;
      i = close;
    } else if (c == '(' || c == ')' || c == ' ') {
      end_word();
    } else {
      word.push_back(c);
    }
  }
  // Ends the last word, which has no separator after it when the list is a bare item such as
  // "ENVELOPE".
  end_word();
}

bool AnswerItems::answered_by(const FetchData& fetch) const {
  // A cut response counts as an answer because what it carried is unknown. An empty list, as from
  // "(UID FLAGS)", makes every response an answer.
  if (fetch.cut || m_names.empty()) return true;
  return std::any_of(m_names.begin(), m_names.end(),
                     [&](const std::string& name) { return carries(fetch, name); });
}

namespace {

// Quotes the text as it is, without escaping, since the output is only for reading.
void put_nstring(std::ostream& out, const std::optional<std::string>& text) {
  if (text) {
    out << '"' << *text << '"';
  } else {
    out << "NIL";
  }
}

void put_list(std::ostream& out, const std::vector<std::string>& items) {
  out << '(';
  for (std::size_t i = 0; i < items.size(); ++i) out << (i ? " " : "") << items[i];
  out << ')';
}

void put_addresses(std::ostream& out, const std::vector<Address>& addresses) {
  out << '(';
  for (const Address& a : addresses) {
    out << '(';
    put_nstring(out, a.name);
    out << ' ';
    put_nstring(out, a.route);
    out << ' ';
    put_nstring(out, a.mailbox);
    out << ' ';
    put_nstring(out, a.host);
    out << ')';
  }
  out << ')';
}

const char* condition_name(Condition condition) {
  switch (condition) {
    case Condition::Ok:
      return "OK";
    case Condition::No:
      return "NO";
    case Condition::Bad:
      return "BAD";
    case Condition::Bye:
      return "BYE";
    case Condition::Preauth:
      return "PREAUTH";
  }
  // Reached only for a value outside the enumerators.
  return "?";
}

void put_envelope(std::ostream& out, const Envelope& e) {
  out << "Envelope{date=";
  put_nstring(out, e.date);
  out << " subject=";
  put_nstring(out, e.subject);
  out << " from=";
  put_addresses(out, e.from);
  out << " sender=";
  put_addresses(out, e.sender);
  out << " reply_to=";
  put_addresses(out, e.reply_to);
  out << " to=";
  put_addresses(out, e.to);
  out << " cc=";
  put_addresses(out, e.cc);
  out << " bcc=";
  put_addresses(out, e.bcc);
  out << " in_reply_to=";
  put_nstring(out, e.in_reply_to);
  out << " message_id=";
  put_nstring(out, e.message_id);
  out << '}';
}

struct Printer {
  std::ostream& out;

  void operator()(const StatusResponse& r) const {
    // An untagged response is shown with tag "*". The code's kind is printed as its enumerator's
    // integer.
    out << "Status{tag=" << (r.tag.empty() ? "*" : r.tag) << ' ' << condition_name(r.condition);
    if (r.code) {
      const ResponseCode& c = *r.code;
      out << " [" << c.name << " kind=" << static_cast<int>(c.kind);
      if (!c.items.empty()) {
        out << ' ';
        put_list(out, c.items);
      }
      // The number, the UID sets and the text are printed only when they are non-zero or
      // non-empty.
      if (c.number) out << " number=" << c.number;
      if (!c.uids.empty()) out << " uids=" << c.uids;
      if (!c.destination_uids.empty()) out << " destination=" << c.destination_uids;
      if (!c.text.empty()) out << " text=" << c.text;
      out << ']';
    }
    out << " text=\"" << r.text << "\"}";
  }
  void operator()(const Continuation& r) const { out << "Continuation{\"" << r.text << "\"}"; }
  void operator()(const Capabilities& r) const {
    out << "Capabilities";
    put_list(out, r.names);
  }
  void operator()(const Flags& r) const {
    out << "Flags";
    put_list(out, r.flags);
  }
  void operator()(const Exists& r) const { out << "Exists{" << r.count << '}'; }
  void operator()(const Recent& r) const { out << "Recent{" << r.count << '}'; }
  void operator()(const Expunge& r) const { out << "Expunge{" << r.sequence << '}'; }
  void operator()(const MailboxListing& r) const {
    out << (r.lsub ? "Lsub{" : "List{");
    put_list(out, r.attributes);
    out << " delimiter=";
    if (r.delimiter) {
      out << '"' << *r.delimiter << '"';
    } else {
      out << "NIL";
    }
    out << " name=\"" << r.name << "\"}";
  }
  void operator()(const MailboxStatus& r) const {
    out << "MailboxStatus{\"" << r.mailbox << '"';
    auto put = [&](const char* name, const std::optional<std::uint32_t>& value) {
      if (value) out << ' ' << name << '=' << *value;
    };
    put("messages", r.messages);
    put("recent", r.recent);
    put("uidnext", r.uidnext);
    put("uidvalidity", r.uidvalidity);
    put("unseen", r.unseen);
    out << '}';
  }
  void operator()(const SearchResult& r) const {
    out << "Search{";
    for (std::size_t i = 0; i < r.numbers.size(); ++i) out << (i ? " " : "") << r.numbers[i];
    out << '}';
  }
  void operator()(const FetchData& r) const {
    out << "Fetch{" << r.sequence;
    if (r.uid) out << " uid=" << *r.uid;
    if (r.flags) {
      out << " flags=";
      put_list(out, *r.flags);
    }
    if (r.internal_date) out << " internal_date=\"" << *r.internal_date << '"';
    if (r.rfc822_size) out << " size=" << *r.rfc822_size;
    if (r.envelope) {
      out << ' ';
      put_envelope(out, *r.envelope);
    }
    for (const BodySection& s : r.sections) {
      // Every section prints as BODY[...], including those stored from RFC822 items.
      out << " BODY[" << s.section << ']';
      if (s.origin) out << '<' << *s.origin << '>';
      out << '=';
      put_nstring(out, s.data);
    }
    if (!r.skipped.empty()) {
      out << " skipped=";
      put_list(out, r.skipped);
    }
    if (r.cut) out << " cut";
    out << '}';
  }
  void operator()(const OtherData& r) const {
    out << "Other{" << r.name << " \"" << r.text << "\"}";
  }
};

}  // namespace

std::string debug_string(const Response& response) {
  std::ostringstream out;
  // std::visit picks the Printer overload that matches the alternative the variant holds.
  std::visit(Printer{out}, response);
  return out.str();
}

std::string debug_string(const Envelope& envelope) {
  std::ostringstream out;
  put_envelope(out, envelope);
  return out.str();
}

}  // namespace ovmail::imap
