#include "backup/mbox.h"

#include <array>
#include <cstdio>

namespace ovmail::backup {
namespace {

constexpr std::string_view kFrom = "From ";
constexpr std::string_view kStatus = "Status: ";
constexpr std::string_view kCrlf = "\r\n";
// Output gathers in pieces of this size: a file receives few large writes, not two a line.
constexpr std::size_t kWriteBuffer = 64 * 1024;

constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

// Reads "d-Mon-yyyy hh:mm:ss +zzzz" (the day may be space-padded) into seconds since the epoch.
std::optional<std::time_t> parse_internal_date(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  char month[4] = {};
  int day = 0, year = 0, hour = 0, minute = 0, second = 0;
  char sign = 0;
  int zone = 0;
  int used = 0;
  const std::string copy(text);
  if (std::sscanf(copy.c_str(), "%2d-%3c-%4d %2d:%2d:%2d %c%4d%n", &day, month, &year, &hour,
                  &minute, &second, &sign, &zone, &used) != 8 ||
      static_cast<std::size_t>(used) != copy.size() || (sign != '+' && sign != '-')) {
    return std::nullopt;
  }
  int month_index = -1;
  for (std::size_t i = 0; i < kMonths.size(); ++i) {
    if (kMonths[i] == std::string_view(month, 3)) month_index = static_cast<int>(i);
  }
  if (month_index < 0 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60 ||
      zone % 100 > 59 || year < 1900) {
    return std::nullopt;
  }
  std::tm utc{};
  utc.tm_year = year - 1900;
  utc.tm_mon = month_index;
  utc.tm_mday = day;
  utc.tm_hour = hour;
  utc.tm_min = minute;
  utc.tm_sec = second;
  const std::time_t as_utc = timegm(&utc);
  const long offset = (zone / 100) * 3600L + (zone % 100) * 60L;
  return as_utc - (sign == '+' ? offset : -offset);
}

}  // namespace

std::string mbox_date(std::string_view internal_date, std::time_t now) {
  const std::time_t when = parse_internal_date(internal_date).value_or(now);
  std::tm local{};
  localtime_r(&when, &local);
  char text[64];
  std::snprintf(text, sizeof text, "%s %s %02d %02d:%02d:%02d %d",
                kDays[static_cast<std::size_t>(local.tm_wday) % 7].data(),
                kMonths[static_cast<std::size_t>(local.tm_mon) % 12].data(), local.tm_mday,
                local.tm_hour, local.tm_min, local.tm_sec, local.tm_year + 1900);
  return text;
}

void MboxWriter::begin(std::string_view date, bool seen) {
  put("From MAILER-DAEMON ");
  put(date);
  put("\n");
  if (seen) put("Status: RO\n");
  m_deciding = true;
  m_from = 0;
  m_pending_cr = false;
}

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
      decide();  // this byte is read again below as content
    }
    if (m_pending_cr) {
      m_pending_cr = false;
      if (bytes[i] != '\n') put("\r");
    }
    // The rest of the line, without the CR that may end it.
    const std::size_t lf = bytes.find('\n', i);
    const std::size_t end = lf == std::string_view::npos ? bytes.size() : lf;
    std::size_t content = end;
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
  m_pending_cr = false;
  put("\n\n");
  flush();
}

void MboxReader::feed(std::string_view bytes) {
  std::size_t run = 0;  // bytes[run, i) are content of the current line
  const auto flush = [&](std::size_t i) {
    if (i > run) content(bytes.substr(run, i - run));
    run = i + 1;
  };
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    if (c == '\n') {
      flush(i);
      end_line(true);
      continue;
    }
    switch (m_start) {
      case Start::From:
        run = i + 1;
        continue;
      case Start::Status:
        if (c == 'R') m_status_has_r = true;
        run = i + 1;
        continue;
      case Start::Line: {
        // The rest of the line is content: on to its LF, which the loop reads next.
        const std::size_t lf = bytes.find('\n', i);
        i = (lf == std::string_view::npos ? bytes.size() : lf) - 1;
        continue;
      }
      case Start::Undecided:
        break;
    }
    run = i + 1;
    if (c == '>' && m_head.empty()) {
      ++m_quotes;
      continue;
    }
    m_head += c;
    const bool may_be_from = kFrom.starts_with(m_head);
    const bool may_be_status =
        m_quotes == 0 && m_in_message && m_in_header && kStatus.starts_with(m_head);
    if (may_be_from && m_head.size() == kFrom.size()) {
      if (m_quotes == 0) {
        close_message();
        m_in_message = true;
        m_in_header = true;
        m_seen = false;
        ++m_messages;
        if (m_handler.begin) m_handler.begin();
        m_start = Start::From;
      } else {
        --m_quotes;  // a quoted "From " line loses one ">"
        flush_line_start();
      }
    } else if (may_be_status && m_head.size() == kStatus.size()) {
      m_status_has_r = false;
      m_start = Start::Status;
    } else if (!may_be_from && !may_be_status) {
      flush_line_start();
    }
  }
  if (run < bytes.size() && m_start == Start::Line) content(bytes.substr(run));
}

// The line's start is known to be plain content: what was held goes out.
void MboxReader::flush_line_start() {
  m_start = Start::Line;
  std::string held(m_quotes, '>');
  held += m_head;
  m_quotes = 0;
  m_head.clear();
  content(held);
}

void MboxReader::emit(std::string_view bytes) {
  for (; m_line_ends > 0; --m_line_ends) m_handler.bytes(kCrlf);
  m_line_empty = false;
  m_handler.bytes(bytes);
}

void MboxReader::content(std::string_view bytes) {
  if (!m_in_message) return;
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
  if (m_start == Start::Status) {
    m_seen = m_status_has_r;
  } else if (m_start == Start::Line && m_in_message) {
    if (m_line_empty) m_in_header = false;
    if (terminated) ++m_line_ends;
  }
  m_start = Start::Undecided;
  m_pending_cr = false;
  m_line_empty = true;
  m_quotes = 0;
  m_head.clear();
}

// The writer ends a message's last line and adds one empty line: both go. A message that ends
// with a single line end had no separator (another program's last message) and keeps it.
void MboxReader::close_message() {
  if (!m_in_message) return;
  if (m_line_ends >= 2) m_line_ends -= 2;
  for (; m_line_ends > 0; --m_line_ends) m_handler.bytes(kCrlf);
  m_in_message = false;
  if (m_handler.end) m_handler.end(m_seen);
}

void MboxReader::finish() {
  if (m_start != Start::Undecided || !m_head.empty() || m_quotes > 0 || m_pending_cr) {
    end_line(false);
  }
  close_message();
}

}  // namespace ovmail::backup
