#pragma once

// The mbox flavour of backups (mboxrd quoting, LF line ends), written and read as streams: no
// message is ever held whole in memory.

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ovmail::backup {

// The separator line's date: an IMAP internal date ("05-Mar-2024 14:07:09 +0100") in UTC with
// its zone, as "Tue Mar 05 13:07:09 2024 +0000", so that a restore on a machine in another
// zone, or in the hour repeated in autumn, knows the instant; `now` when the text cannot be
// read.
std::string mbox_date(std::string_view internal_date, std::time_t now);

// The instant of a separator line (the text after "From "): its sender, then a date as
// "Tue Mar  5 14:07:09 2024" (the week day may be missing, seconds too, a zone may stand
// before or after the year; without one it is the machine's local time). Nothing when it holds
// no date of 1970 to 9999.
std::optional<std::time_t> separator_date(std::string_view separator);

// An instant as an IMAP date-time ("05-Mar-2024 14:07:09 +0100"), in the machine's local time.
std::string imap_date(std::time_t when);

// A message's flags in the mbox convention: "Status:" (R: read), "X-Status:" (A answered,
// F flagged, T draft, D deleted) and "X-Keywords:" (the keywords, space separated), each line
// ended by an LF. Flags that cannot be written (\Recent, names with spaces) are left out.
std::string mbox_flag_lines(const std::vector<std::string>& flags);

// Writes messages in the mbox flavour to `out`, each given as its raw bytes in pieces cut
// anywhere: lines end in LF (one CR before an LF goes), and a line that is a run of ">" (maybe
// empty) followed by "From " gets one more ">".
class MboxWriter {
 public:
  using Sink = std::function<void(std::string_view)>;
  explicit MboxWriter(Sink out) : m_out(std::move(out)) {}

  // The separator line and the message's flags (mbox_flag_lines, always all three lines).
  void begin(std::string_view date, const std::vector<std::string>& flags);
  void write(std::string_view bytes);
  // The end of the message and the two LFs that follow it; the whole message has then gone to
  // the sink.
  void end();

 private:
  void decide();
  void put(std::string_view bytes);
  void flush();

  Sink m_out;
  std::string m_buffer;
  // The start of the current line, kept until it shows whether the line needs a ">": the
  // number of ">" it begins with and how much of "From " follows them.
  bool m_deciding = true;
  std::size_t m_from = 0;
  bool m_pending_cr = false;
};

// Reads an mbox file's bytes, in pieces cut anywhere, into messages: a line that begins with
// "From " starts one; lines before the first are ignored; one ">" is taken from ">From "
// lines. A message of ours begins with its three flag lines (mbox_flag_lines) and keeps every
// other byte: each LF becomes CR LF again, its own "Status:" lines included. Any other message
// (older backups, other programs) has its flags in its header, wherever they stand, as the mbox
// convention puts them: "Status: " (the read flag, an "R" in it), "X-Status: " (its letters)
// and "X-Keywords: " (words apart by spaces or commas); the last "Status: " or "X-Status: "
// line tells. Those lines are dropped, and lines end in CR LF with one CR of theirs dropped. The
// writer's end of a message (its last line's LF and one empty line) is dropped, so that every
// message comes back as it was written. Writers that leave "From " lines of bodies unquoted
// announce each body's length in a "Content-Length:" header: where the bytes it announces end
// just before a separator line (one line end between them at most) or at the end of the file,
// the body is taken whole as it stands; otherwise the message reads as any other.
class MboxReader {
 public:
  struct Message {
    std::string separator;           // the separator line after "From ", its first 256 bytes
    std::vector<std::string> flags;  // IMAP flags: "\Seen", "\Flagged", keywords...
    bool blank = true;               // nothing but line ends
    bool operator==(const Message&) const = default;
  };
  struct Handler {
    std::function<void()> begin;
    std::function<void(std::string_view)> bytes;
    // The message is whole.
    std::function<void(const Message&)> end;
    // At most `length` bytes of the file from `offset` (fewer at its end), to check a
    // "Content-Length:" header; without it, such headers are not believed.
    std::function<std::string(std::uint64_t offset, std::size_t length)> peek = {};
  };
  explicit MboxReader(Handler handler) : m_handler(std::move(handler)) {}

  void feed(std::string_view bytes);
  // The end of the file: the last message ends.
  void finish();

  // Messages begun so far.
  std::uint64_t messages() const { return m_messages; }

 private:
  // How a message reads: its first lines tell ours (Pending until they do) from any other.
  enum class Format { Pending, Ours, Other };
  enum class Start { Undecided, From, Status, XStatus, XKeywords, Line };
  // `terminated`: the line ended with an LF, not with the file.
  void end_line(bool terminated);
  void close_message();
  // The lines after the separator are not our flag lines: the message is another's.
  void read_as_other() { m_format = Format::Other; }
  // Whether the held start of the line may begin a flag line here, and which one it is once
  // whole.
  struct FlagLine {
    bool possible = false;
    Start start = Start::Undecided;
  };
  FlagLine flag_line() const;
  void content(std::string_view bytes);
  void emit(std::string_view bytes);
  void flush_line_start();
  // Each answers how many of `bytes` it used.
  std::size_t read_lines(std::string_view bytes);
  std::size_t take_counted(std::string_view bytes);
  std::size_t skip_after_count(std::string_view bytes);
  // The header line just ended: a "Content-Length:" value is noted.
  void note_header_line();
  // The header just ended: a body whose announced length ends where a message may end is
  // counted.
  void count_body();

  Handler m_handler;
  bool m_in_message = false;
  bool m_in_header = false;
  bool m_seen = false;
  Format m_format = Format::Other;
  int m_flag_lines = 0;  // flag lines read after the separator
  Message m_message;
  std::string m_x_status;  // the letters of the last "X-Status: " line
  std::string m_keywords;  // of every "X-Keywords: " line
  std::uint64_t m_messages = 0;
  // The current line: how its start reads, the bytes held while that is undecided.
  Start m_start = Start::Undecided;
  std::size_t m_quotes = 0;
  std::string m_head;
  bool m_pending_cr = false;
  bool m_line_empty = true;
  bool m_status_has_r = false;
  // Line ends since the message's last content byte, held back: the last two of them are the
  // writer's end of the last line and its separator line.
  std::size_t m_line_ends = 0;
  // Where the file stands: bytes fed before the current piece, and the offset after the LF
  // being read.
  std::uint64_t m_fed = 0;
  std::uint64_t m_line_end_offset = 0;
  // The current header line's first bytes, and the body length a header announced.
  std::string m_header_line;
  std::optional<std::uint64_t> m_content_length;
  bool m_lengths_differ = false;
  // A body taken by its announced length: the bytes still to take, then the line ends before
  // the next separator, which belong to no message.
  bool m_counted_message = false;
  std::uint64_t m_counted = 0;
  bool m_after_count = false;
};

// The header fields a restore needs, read from a message's bytes as they pass, whatever the
// length of its header: the first Message-ID and Date, unfolded, trimmed, as valid UTF-8.
class HeaderFields {
 public:
  void feed(std::string_view bytes);
  // The end of the message: a last header line without LF counts.
  void finish();
  // The header's end was seen (its empty line).
  bool ended() const { return m_ended; }
  const std::string& message_id() const { return m_message_id; }
  const std::string& date() const { return m_date; }

 private:
  void end_line();

  bool m_ended = false;
  std::string m_line;  // the current line, its first bytes
  enum class Field { None, MessageId, Date };
  Field m_field = Field::None;  // the field that continuation lines add to
  bool m_id_seen = false;
  bool m_date_seen = false;
  std::string m_message_id;
  std::string m_date;
};

}  // namespace ovmail::backup
