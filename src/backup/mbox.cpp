/*
 * Writes messages into an mbox stream and reads them back, a piece at a time. MboxWriter takes
 * begin, any number of write calls, then end: it holds each line's start until it knows whether
 * the line needs one more ">", drops one CR before each LF and gathers output in a buffer before
 * it reaches the sink. MboxReader takes feed calls, then finish: read_lines settles each line's
 * start byte by byte, end_line and close_message turn flag lines into flags and held line ends
 * into CR LF, and a Content-Length that checks out hands the body to take_counted. HeaderFields
 * separately picks the Message-ID and Date out of a header.
 */
#include "backup/mbox.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <utility>

#include "core/utf8.h"
#include "imap/parser.h"

namespace ovmail::backup {
namespace {

constexpr std::string_view kFrom = "From ";
constexpr std::string_view kStatus = "Status: ";
constexpr std::string_view kXStatus = "X-Status: ";
constexpr std::string_view kXKeywords = "X-Keywords: ";
// Caps Message::separator; the rest of a longer separator line is read and dropped.
constexpr std::size_t kSeparatorKept = 256;
// Caps the keywords of all "X-Keywords: " lines of one message together, separators included.
constexpr std::size_t kKeywordsKept = 64 * 1024;
// A header line is kept up to this length: a Message-ID is short, a hostile line is not.
constexpr std::size_t kFieldKept = 16 * 1024;
// Enough of a header line to read a "Content-Length:" header.
constexpr std::size_t kHeaderLineKept = 64;
// Each line end the reader holds back goes out in this form.
constexpr std::string_view kCrlf = "\r\n";
// What stands between the words of an "X-Keywords: " line.
constexpr std::string_view kKeywordApart = " ,\t\r";
// Output gathers in pieces of this size: a file receives few large writes, not two a line.
constexpr std::size_t kWriteBuffer = 64 * 1024;

// Indexed by tm_mon for output, and searched without regard to case by month_index.
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

// `month` from 0.
std::tm calendar_time(int year, int month, int day, int hour, int minute, int second) {
  // Zero-initialised, so tm_isdst is 0; timegm ignores it, and the mktime path in separator_date
  // sets it to -1 first.
  std::tm fields{};
  fields.tm_year = year - 1900;
  fields.tm_mon = month;
  fields.tm_mday = day;
  fields.tm_hour = hour;
  fields.tm_min = minute;
  fields.tm_sec = second;
  return fields;
}

}  // namespace

// The parsed value is divided by 1000, so it is read as milliseconds; an unreadable date falls
// back to `now` rather than failing.
std::string mbox_date(std::string_view internal_date, std::time_t now) {
  const auto parsed = imap::parse_date_time(internal_date, imap::DateForm::Lenient);
  const std::time_t when = parsed ? static_cast<std::time_t>(*parsed / 1000) : now;
  std::tm utc{};
  // Broken down in UTC, which is why the zone written is always "+0000"; the "% 7" and "% 12"
  // below keep both table indexes in range.
  gmtime_r(&when, &utc);
  char text[64];
  std::snprintf(text, sizeof text, "%s %s %02d %02d:%02d:%02d %d +0000",
                kDays[static_cast<std::size_t>(utc.tm_wday) % 7].data(),
                kMonths[static_cast<std::size_t>(utc.tm_mon) % 12].data(), utc.tm_mday, utc.tm_hour,
                utc.tm_min, utc.tm_sec, utc.tm_year + 1900);
  return text;
}

namespace {

// Matches without regard to case: "mar" and "MAR" both give 2.
bool month_index(std::string_view name, int& index) {
  for (std::size_t i = 0; i < kMonths.size(); ++i) {
    if (ascii_iequals(kMonths[i], name)) {
      index = static_cast<int>(i);
      return true;
    }
  }
  return false;
}

bool all_digits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A numeric zone ("+0100") in seconds east of UTC; UT, UTC and GMT are 0.
std::optional<long> zone_offset(std::string_view text) {
  if (ascii_iequals(text, "UT") || ascii_iequals(text, "UTC") || ascii_iequals(text, "GMT")) {
    return 0;
  }
  if (text.size() != 5 || (text[0] != '+' && text[0] != '-') || !all_digits(text.substr(1))) {
    return std::nullopt;
  }
  const int value = std::stoi(std::string(text.substr(1)));
  if (value % 100 > 59) return std::nullopt;
  const long offset = (value / 100) * 3600L + (value % 100) * 60L;
  return text[0] == '+' ? offset : -offset;
}

// The system flags of the "X-Status:" letters.
constexpr std::array<std::pair<char, std::string_view>, 4> kStatusLetters = {
    {{'A', "\\Answered"}, {'F', "\\Flagged"}, {'T', "\\Draft"}, {'D', "\\Deleted"}}};

// A keyword that an APPEND can carry as it is: an IMAP atom.
bool writable_keyword(std::string_view flag) {
  return !flag.empty() && flag.front() != '\\' && std::all_of(flag.begin(), flag.end(), [](char c) {
    return c > ' ' && c < 0x7f && std::string_view("(){%*\"\\]").find(c) == std::string_view::npos;
  });
}

}  // namespace

// Words are split on spaces, tabs and CRs, so a double space before a one-digit day gives no empty
// word.
std::optional<std::time_t> separator_date(std::string_view separator) {
  std::vector<std::string_view> words;
  for (std::size_t i = 0; i < separator.size();) {
    const std::size_t start = separator.find_first_not_of(" \t\r", i);
    if (start == std::string_view::npos) break;
    std::size_t end = separator.find_first_of(" \t\r", start);
    if (end == std::string_view::npos) end = separator.size();
    words.push_back(separator.substr(start, end - start));
    i = end;
  }
  // The first word is the sender; the date starts at a month followed by a day and a time.
  for (std::size_t m = 1; m + 2 < words.size(); ++m) {
    int month = 0;
    if (!month_index(words[m], month) || !all_digits(words[m + 1]) || words[m + 1].size() > 2) {
      continue;
    }
    int hour = 0, minute = 0, second = 0, used = 0;
    const std::string time(words[m + 2]);
    // %n stores how many characters were consumed without counting toward the return value;
    // comparing it with the word's size refuses trailing text such as "13:07x".
    if (std::sscanf(time.c_str(), "%2d:%2d%n", &hour, &minute, &used) != 2) continue;
    if (static_cast<std::size_t>(used) != time.size() &&
        (std::sscanf(time.c_str(), "%2d:%2d:%2d%n", &hour, &minute, &second, &used) != 3 ||
         static_cast<std::size_t>(used) != time.size())) {
      continue;
    }
    std::optional<long> zone;
    std::size_t next = m + 3;
    if (next < words.size() && !all_digits(words[next])) zone = zone_offset(words[next++]);
    // Once a month, day and time match, a missing or malformed year ends the search instead of
    // trying a later word.
    if (next >= words.size() || !all_digits(words[next]) || words[next].size() != 4) return {};
    const int year = std::stoi(std::string(words[next++]));
    if (!zone && next < words.size()) zone = zone_offset(words[next]);
    const int day = std::stoi(std::string(words[m + 1]));
    // 60 seconds is allowed for a leap second; the day is only checked against 1..31 and timegm
    // normalises the rest.
    if (year < 1970 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return {};
    std::tm fields = calendar_time(year, month, day, hour, minute, second);
    // timegm reads the fields as UTC; subtracting the zone's seconds east gives the instant: 14:07
    // at +0100 is 13:07 UTC.
    if (zone) return timegm(&fields) - *zone;
    // -1 lets mktime decide whether daylight saving applies; mktime returns -1 on failure, which
    // becomes nothing.
    fields.tm_isdst = -1;
    const std::time_t local = std::mktime(&fields);
    if (local == static_cast<std::time_t>(-1)) return {};
    return local;
  }
  return {};
}

std::string imap_date(std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  // tm_gmtoff is seconds east; in minutes, 60 prints "+0100" and -330 prints "-0530".
  const long offset = local.tm_gmtoff / 60;
  const long magnitude = offset < 0 ? -offset : offset;
  char text[64];
  std::snprintf(text, sizeof text, "%02d-%s-%04d %02d:%02d:%02d %c%02ld%02ld", local.tm_mday,
                kMonths[static_cast<std::size_t>(local.tm_mon) % 12].data(), local.tm_year + 1900,
                local.tm_hour, local.tm_min, local.tm_sec, offset < 0 ? '-' : '+', magnitude / 60,
                magnitude % 60);
  return text;
}

// Example: {"\Seen", "\Flagged", "work"} gives "Status: RO\nX-Status: F\nX-Keywords: work\n".
// System flags match without regard to case; keywords keep their order and duplicates.
std::string mbox_flag_lines(const std::vector<std::string>& flags) {
  const auto has = [&](std::string_view flag) {
    return std::any_of(flags.begin(), flags.end(),
                       [&](const std::string& f) { return ascii_iequals(f, flag); });
  };
  std::string lines = has("\\Seen") ? "Status: RO\nX-Status: " : "Status: O\nX-Status: ";
  for (const auto& [letter, flag] : kStatusLetters) {
    if (has(flag)) lines += letter;
  }
  lines += "\nX-Keywords: ";
  bool first = true;
  for (const std::string& flag : flags) {
    if (!writable_keyword(flag)) continue;
    if (!std::exchange(first, false)) lines += ' ';
    lines += flag;
  }
  lines += "\n";
  return lines;
}

// The fixed sender and the reset line-start state mean the body's first line is checked for "From
// " like any other.
void MboxWriter::begin(std::string_view date, const std::vector<std::string>& flags) {
  put("From MAILER-DAEMON ");
  put(date);
  put("\n");
  put(mbox_flag_lines(flags));
  m_deciding = true;
  m_from = 0;
  m_pending_cr = false;
}

// Example: with 60 KiB buffered, putting 10 KiB flushes the 60 first and then buffers the 10; a
// piece of 64 KiB or more goes straight to the sink after the flush, so byte order is kept.
void MboxWriter::put(std::string_view bytes) {
  if (m_buffer.size() + bytes.size() > kWriteBuffer) flush();
  if (bytes.size() >= kWriteBuffer) {
    m_out(bytes);
  } else {
    m_buffer += bytes;
  }
}

void MboxWriter::flush() {
  if (m_buffer.empty()) return;
  m_out(m_buffer);
  m_buffer.clear();
}

// The held part of "From " is not followed by the rest of it: it goes out as it was.
void MboxWriter::decide() {
  if (m_from > 0) put(kFrom.substr(0, m_from));
  m_from = 0;
  m_deciding = false;
}

// At a line start, leading ">" bytes pass straight out while m_from stays 0, then up to five bytes
// matching "From " are held; a whole match goes out as ">From ", so ">From " becomes ">>From ".
void MboxWriter::write(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (m_deciding) {
      const char c = bytes[i];
      if (c == '>' && m_from == 0) {
        put(">");
        ++i;
        continue;
      }
      if (c == kFrom[m_from]) {
        ++i;
        if (++m_from == kFrom.size()) {
          put(">From ");
          m_from = 0;
          m_deciding = false;
        }
        continue;
      }
      // Example: "Fro\n" holds "Fro", the LF mismatches 'm', decide writes "Fro" and the LF is
      // handled as content.
      decide();  // this byte is read again below as content
    }
    // A CR that ended the previous piece is dropped only if this piece opens with the LF it
    // precedes.
    if (m_pending_cr) {
      m_pending_cr = false;
      if (bytes[i] != '\n') put("\r");
    }
    // The rest of the line, without the CR that may end it.
    const std::size_t lf = bytes.find('\n', i);
    const std::size_t end = lf == std::string_view::npos ? bytes.size() : lf;
    std::size_t content = end;
    // Only one CR before the LF goes: "a\r\r\n" is written "a\r\n". A CR at the very end of a
    // piece is held in m_pending_cr.
    if (content > i && bytes[content - 1] == '\r') {
      --content;
      if (lf == std::string_view::npos) m_pending_cr = true;  // the next piece tells
    }
    put(bytes.substr(i, content - i));
    if (lf == std::string_view::npos) break;
    put("\n");
    m_deciding = true;
    i = lf + 1;
  }
}

void MboxWriter::end() {
  if (m_deciding) decide();
  // A CR that ends the message ends no line: it stays.
  if (std::exchange(m_pending_cr, false)) put("\r");
  // Worked through: "a" is written "a\n\n" and "a\n" is written "a\n\n\n"; the reader drops the
  // last two line ends, giving back each one unchanged.
  put("\n\n");
  flush();
}

// Dispatch order: a counted body first, then the line ends after it, else line reading; m_fed
// keeps the file offset that count_body needs for peek.
void MboxReader::feed(std::string_view bytes) {
  while (!bytes.empty()) {
    const std::size_t used = m_counted > 0   ? take_counted(bytes)
                             : m_after_count ? skip_after_count(bytes)
                                             : read_lines(bytes);
    bytes.remove_prefix(used);
    m_fed += used;
  }
}

// Lines here get no quote removal and no "From " check: each LF goes through end_line as a content
// line and is held in m_line_ends like any other.
std::size_t MboxReader::take_counted(std::string_view bytes) {
  const std::size_t taken =
      static_cast<std::size_t>(std::min<std::uint64_t>(m_counted, bytes.size()));
  std::string_view part = bytes.substr(0, taken);
  // Every line is content as it stands: "From " lines and quoted ones alike.
  while (!part.empty()) {
    m_start = Start::Line;
    const std::size_t lf = part.find('\n');
    content(part.substr(0, lf));
    if (lf == std::string_view::npos) break;
    end_line(true);
    part.remove_prefix(lf + 1);
  }
  m_counted -= taken;
  if (m_counted == 0) {
    // A last line without its end: what follows is the separator's.
    m_start = Start::Undecided;
    // A CR held at the count's end is dropped with the separator's line ends.
    m_pending_cr = false;
    m_after_count = true;
  }
  return taken;
}

// Skips CR and LF bytes only; the state lasts across pieces made only of line ends, and clears at
// the first other byte, which read_lines then reads as a new line.
std::size_t MboxReader::skip_after_count(std::string_view bytes) {
  const std::size_t skipped = std::min(bytes.find_first_not_of("\r\n"), bytes.size());
  if (skipped < bytes.size()) m_after_count = false;
  return skipped;
}

// Bytes of separator and flag lines are stored in fields and never reach content; content lines go
// out as runs; an undecided start is held in m_quotes and m_head.
std::size_t MboxReader::read_lines(std::string_view bytes) {
  std::size_t run = 0;  // bytes[run, i) are content of the current line
  const auto flush = [&](std::size_t i) {
    if (i > run) content(bytes.substr(run, i - run));
    run = i + 1;
  };
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    if (c == '\n') {
      flush(i);
      // The offset just after this LF: if the line ends a header, count_body peeks from here.
      m_line_end_offset = m_fed + i + 1;
      end_line(true);
      // count_body may have started a counted body: the rest of the piece goes back to feed, which
      // hands it to take_counted.
      if (m_counted > 0 || m_after_count) return i + 1;
      continue;
    }
    switch (m_start) {
      case Start::From:
        if (m_message.separator.size() < kSeparatorKept) m_message.separator += c;
        run = i + 1;
        continue;
      case Start::Status:
        // Any "R" in the value marks the message read: "RO" does, "O" does not.
        if (c == 'R') m_status_has_r = true;
        run = i + 1;
        continue;
      case Start::XStatus:
        run = i + 1;
        if (m_x_status.size() < kFieldKept) m_x_status += c;
        // Ours holds four letters at most: a longer line is another program's.
        if (m_format == Format::Pending && m_x_status.size() > kStatusLetters.size() + 1) {
          read_as_other();
        }
        continue;
      case Start::XKeywords:
        if (m_keywords.size() < kKeywordsKept) m_keywords += c;
        run = i + 1;
        continue;
      case Start::Line: {
        // The rest of the line is content: on to its LF, which the loop reads next.
        const std::size_t lf = bytes.find('\n', i);
        // i stops just before the LF (or on the last byte), so the loop's ++i reaches the LF and
        // flush emits the whole run at once.
        i = (lf == std::string_view::npos ? bytes.size() : lf) - 1;
        continue;
      }
      case Start::Undecided:
        break;
    }
    run = i + 1;
    // A ">" counts as a quote only before anything else is held: ">>From " gives two.
    if (c == '>' && m_head.empty()) {
      ++m_quotes;
      continue;
    }
    m_head += c;
    const bool may_be_from = kFrom.starts_with(m_head);
    FlagLine flags = flag_line();
    // For a Pending message, a start that cannot be the next flag line in order settles it as
    // Other; asking again lets a header flag line in any order still match.
    if (!flags.possible && m_in_message && m_format == Format::Pending && m_quotes == 0) {
      // Not our flag lines: the line is read by the rules of other messages' headers.
      read_as_other();
      flags = flag_line();
    }
    // Five bytes held and all of "From " matched.
    if (may_be_from && m_head.size() == kFrom.size()) {
      if (m_quotes == 0) {
        close_message();
        m_in_message = true;
        m_in_header = true;
        m_seen = false;
        m_format = Format::Pending;
        m_flag_lines = 0;
        m_message = {};
        m_header_line.clear();
        m_content_length.reset();
        m_lengths_differ = false;
        ++m_messages;
        if (m_handler.begin) m_handler.begin();
        m_start = Start::From;
        m_head.clear();
      } else {
        // The line goes out as content with one ">" fewer: ">>From " gives ">From ".
        --m_quotes;  // a quoted "From " line loses one ">"
        flush_line_start();
      }
    } else if (flags.start != Start::Undecided) {
      m_start = flags.start;
      m_status_has_r = false;
      if (flags.start == Start::XStatus) m_x_status.clear();
      if (flags.start == Start::XKeywords) {
        // Reached while Pending only after "Status: " and "X-Status: " in order, so three flag
        // lines confirm the message is ours.
        if (m_format == Format::Pending) m_format = Format::Ours;
        if (!m_keywords.empty()) m_keywords += ' ';
      }
      m_head.clear();
    } else if (!may_be_from && !flags.possible) {
      flush_line_start();
    }
  }
  // A content line still open at the piece's end goes out now; an undecided start stays held for
  // the next piece.
  if (run < bytes.size() && m_start == Start::Line) content(bytes.substr(run));
  return bytes.size();
}

// Ours right after the separator, in their order; in another's header, any of them.
MboxReader::FlagLine MboxReader::flag_line() const {
  FlagLine found;
  // Quoted lines and lines outside a message are never flag lines; in an Ours message none are, so
  // its own "Status: " lines stay content.
  if (!m_in_message || m_quotes > 0) return found;
  const auto offer = [&](Start start, std::string_view name) {
    if (!name.starts_with(m_head)) return;
    found.possible = true;
    if (m_head.size() == name.size()) found.start = start;
  };
  if (m_format == Format::Pending) {
    if (m_flag_lines == 0) offer(Start::Status, kStatus);
    if (m_flag_lines == 1) offer(Start::XStatus, kXStatus);
    if (m_flag_lines == 2) offer(Start::XKeywords, kXKeywords);
  } else if (m_format == Format::Other && m_in_header) {
    offer(Start::Status, kStatus);
    offer(Start::XStatus, kXStatus);
    offer(Start::XKeywords, kXKeywords);
  }
  return found;
}

// The line's start is known to be plain content: what was held goes out.
void MboxReader::flush_line_start() {
  // Ours begins with its three flag lines, so any content line before them makes a Pending message
  // Other.
  if (m_in_message && m_format == Format::Pending) read_as_other();
  m_start = Start::Line;
  std::string held(m_quotes, '>');
  held += m_head;
  m_quotes = 0;
  m_head.clear();
  content(held);
}

void MboxReader::emit(std::string_view bytes) {
  // Line ends held so far are not the message's last ones: they go out as CR LF before this
  // content.
  for (; m_line_ends > 0; --m_line_ends) m_handler.bytes(kCrlf);
  m_line_empty = false;
  // The message stops being blank at its first byte other than a CR.
  if (m_message.blank && bytes.find_first_not_of('\r') != std::string_view::npos) {
    m_message.blank = false;
  }
  m_handler.bytes(bytes);
}

void MboxReader::content(std::string_view bytes) {
  if (!m_in_message) return;
  // Only the first 64 bytes of an Other header line are kept, enough for note_header_line.
  if (m_in_header && m_format == Format::Other && m_header_line.size() < kHeaderLineKept) {
    m_header_line += bytes.substr(0, kHeaderLineKept - m_header_line.size());
  }
  // In Ours bytes pass unchanged: the writer dropped one CR before each LF, and writing each LF
  // back as CR LF restores it.
  if (m_format == Format::Ours) {
    if (!bytes.empty()) emit(bytes);
    return;
  }
  // Example: "a\r\r" then LF gives "a", emits the first CR when the second arrives and holds the
  // second; end_line drops it, and the LF goes out as CR LF, so "a\r\r\n" reads as "a\r\r\n".
  for (std::size_t i = 0; i < bytes.size();) {
    // A CR is held until the next byte shows that it does not end the line.
    if (m_pending_cr) {
      m_pending_cr = false;
      emit("\r");
    }
    std::size_t end = bytes.find('\r', i);
    if (end == std::string_view::npos) end = bytes.size();
    if (end > i) emit(bytes.substr(i, end - i));
    if (end < bytes.size()) m_pending_cr = true;
    i = end + 1;
  }
}

void MboxReader::end_line(bool terminated) {
  if (m_start == Start::Undecided) flush_line_start();
  switch (m_start) {
    case Start::From:
      break;
    case Start::Status:
      // In Other, a later "Status: " line overrides an earlier one; the counters below only
      // advance while Pending.
      m_seen = m_status_has_r;
      if (m_format == Format::Pending) m_flag_lines = 1;
      break;
    case Start::XStatus:
      if (m_format == Format::Pending) m_flag_lines = 2;
      break;
    case Start::XKeywords:
      m_flag_lines = 3;
      break;
    case Start::Line:
      if (m_in_message) {
        if (terminated) ++m_line_ends;
        // m_line_empty stays true when nothing was emitted since the last line end, so "\r\n" in
        // Other also ends the header.
        if (m_in_header && m_line_empty) {
          m_in_header = false;
          // A header ended by the file's end has no body to count.
          if (terminated) count_body();
        } else if (m_in_header) {
          note_header_line();
        }
      }
      break;
    case Start::Undecided:
      break;
  }
  m_start = Start::Undecided;
  m_pending_cr = false;
  m_line_empty = true;
  m_quotes = 0;
  m_head.clear();
  m_header_line.clear();
}

void MboxReader::note_header_line() {
  if (m_format != Format::Other) return;
  std::string_view line = m_header_line;
  constexpr std::string_view kName = "content-length:";
  if (line.size() < kName.size() || !ascii_iequals(line.substr(0, kName.size()), kName)) return;
  line = trim_white_space(line.substr(kName.size()));
  // More than 15 digits, none, or other text makes any Content-Length unbelieved, as do two
  // different values.
  if (line.empty() || line.size() > 15 || !all_digits(line)) {
    m_lengths_differ = true;
    return;
  }
  const std::uint64_t length = std::stoull(std::string(line));
  if (m_content_length && *m_content_length != length) m_lengths_differ = true;
  m_content_length = length;
}

void MboxReader::count_body() {
  if (m_format != Format::Other || !m_content_length || m_lengths_differ || !m_handler.peek) {
    return;
  }
  const std::uint64_t length = *m_content_length;
  // The body's last byte must be there, and a separator or the end of the file after it.
  const std::uint64_t from = m_line_end_offset + length - (length > 0 ? 1 : 0);
  std::string after = m_handler.peek(from, 8);
  if (length > 0) {
    if (after.empty()) return;
    after.erase(0, 1);
  }
  std::string_view rest = after;
  if (rest.starts_with("\r\n")) {
    rest.remove_prefix(2);
  } else if (rest.starts_with('\n')) {
    rest.remove_prefix(1);
  }
  // Nothing after the body means the file's end, which also counts.
  if (!rest.empty() && !rest.starts_with(kFrom)) return;
  m_counted_message = true;
  m_counted = length;
  // A zero-length body has nothing to take, so its following line ends are skipped at once.
  m_after_count = length == 0;
}

// The writer ends a message's last line and adds one empty line: both go. A message that ends
// with a single line end had no separator (another program's last message) and keeps it.
void MboxReader::close_message() {
  if (!m_in_message) return;
  // A message with only a separator or an unfinished set of flag lines is read as another's.
  if (m_format == Format::Pending) read_as_other();
  // A counted body ends where its length said: its line ends are its own.
  if (!std::exchange(m_counted_message, false) && m_line_ends >= 2) m_line_ends -= 2;
  m_counted = 0;
  m_after_count = false;
  for (; m_line_ends > 0; --m_line_ends) m_handler.bytes(kCrlf);
  m_in_message = false;
  if (m_seen) m_message.flags.emplace_back("\\Seen");
  // Flags come out as "\Seen" first, then letters in the order A, F, T, D, then keywords without
  // exact duplicates.
  for (const auto& [letter, flag] : kStatusLetters) {
    if (m_x_status.find(letter) != std::string::npos) m_message.flags.emplace_back(flag);
  }
  std::string_view words = m_keywords;
  while (!words.empty()) {
    // "work, $Label" gives "work", an empty word that writable_keyword refuses, then "$Label".
    const std::size_t end = std::min(words.find_first_of(kKeywordApart), words.size());
    const std::string_view word = words.substr(0, end);
    if (writable_keyword(word) &&
        std::find(m_message.flags.begin(), m_message.flags.end(), word) == m_message.flags.end()) {
      m_message.flags.emplace_back(word);
    }
    words.remove_prefix(std::min(end + 1, words.size()));
  }
  m_x_status.clear();
  m_keywords.clear();
  if (m_handler.end) m_handler.end(m_message);
}

void MboxReader::finish() {
  // Something of an unfinished line is held: it ends without an LF, so no line end is counted for
  // it.
  if (m_start != Start::Undecided || !m_head.empty() || m_quotes > 0 || m_pending_cr) {
    end_line(false);
  }
  close_message();
}

void HeaderFields::feed(std::string_view bytes) {
  // After the header's empty line, further bytes are ignored.
  while (!m_ended && !bytes.empty()) {
    const std::size_t lf = bytes.find('\n');
    const std::string_view part = bytes.substr(0, lf);
    // A line longer than kFieldKept keeps only its first bytes; the rest is dropped.
    if (m_line.size() < kFieldKept) m_line += part.substr(0, kFieldKept - m_line.size());
    if (lf == std::string_view::npos) return;
    end_line();
    bytes.remove_prefix(lf + 1);
  }
}

void HeaderFields::finish() {
  if (!m_ended && !m_line.empty()) end_line();
}

void HeaderFields::end_line() {
  std::string_view line = m_line;
  while (line.ends_with('\r')) line.remove_suffix(1);
  if (line.empty()) {
    m_ended = true;
  } else if (line.front() == ' ' || line.front() == '\t') {
    // A continuation line extends only the field last started, and only while that field is under
    // kFieldKept.
    std::string* field = m_field == Field::MessageId ? &m_message_id
                         : m_field == Field::Date    ? &m_date
                                                     : nullptr;
    if (field && field->size() < kFieldKept) {
      // Joined with one space: "Date: Tue," then " 5 Mar 2024" gives "Tue, 5 Mar 2024"; an empty
      // first value takes no leading space.
      if (!field->empty()) *field += ' ';
      *field += make_valid_utf8(trim_white_space(line));
    }
  } else {
    // Any new field, even an unknown one, stops continuation lines from adding to the previous
    // field.
    m_field = Field::None;
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      // Name trimmed and lowered, so "Message-ID :" matches; only the first Message-ID and the
      // first Date are kept.
      const std::string name = ascii_lower(trim_white_space(line.substr(0, colon)));
      const std::string value = make_valid_utf8(trim_white_space(line.substr(colon + 1)));
      if (name == "message-id" && !std::exchange(m_id_seen, true)) {
        m_message_id = value;
        m_field = Field::MessageId;
      } else if (name == "date" && !std::exchange(m_date_seen, true)) {
        m_date = value;
        m_field = Field::Date;
      }
    }
  }
  m_line.clear();
}

}  // namespace ovmail::backup
