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

namespace ovmail::backup {

// The separator line's date: an IMAP internal date ("05-Mar-2024 14:07:09 +0100") in the
// machine's local time, as "Tue Mar 05 14:07:09 2024"; `now` when the text cannot be read.
std::string mbox_date(std::string_view internal_date, std::time_t now);

// Writes messages in the mbox flavour to `out`, each given as its raw bytes in pieces cut
// anywhere: lines end in LF (a CR before an LF goes), and a line that is a run of ">" (maybe
// empty) followed by "From " gets one more ">".
class MboxWriter {
 public:
  using Sink = std::function<void(std::string_view)>;
  explicit MboxWriter(Sink out) : m_out(std::move(out)) {}

  // The separator line, and "Status: RO" for a message marked as read.
  void begin(std::string_view date, bool seen);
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
// "From " starts one; lines before the first are ignored; in a message's header a "Status: "
// line sets the read flag (an "R" in it) and is dropped; one ">" is taken from ">From " lines;
// lines end in CR LF. The writer's end of a message (its last line's LF and one empty line) is
// dropped, so that every message comes back as it was written.
class MboxReader {
 public:
  struct Handler {
    std::function<void()> begin;
    std::function<void(std::string_view)> bytes;
    // The message is whole; `seen` tells its read flag.
    std::function<void(bool seen)> end;
  };
  explicit MboxReader(Handler handler) : m_handler(std::move(handler)) {}

  void feed(std::string_view bytes);
  // The end of the file: the last message ends.
  void finish();

  // Messages begun so far.
  std::uint64_t messages() const { return m_messages; }

 private:
  enum class Start { Undecided, From, Status, Line };
  // `terminated`: the line ended with an LF, not with the file.
  void end_line(bool terminated);
  void close_message();
  void content(std::string_view bytes);
  void emit(std::string_view bytes);
  void flush_line_start();

  Handler m_handler;
  bool m_in_message = false;
  bool m_in_header = false;
  bool m_seen = false;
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
};

}  // namespace ovmail::backup
