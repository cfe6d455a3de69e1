/*
 * Drives one IMAP connection over a Stream: each command gets a tag, is rendered into wire
 * segments and written, and its responses are read back until its tagged completion arrives.
 * read_response takes bytes from the stream into the ResponseReader, which frames responses,
 * streams message bodies to a BodySink while m_sink is set, and can read over oversized FETCH
 * answers; framed responses are then parsed and passed to note. Untagged responses are offered to
 * the claims of the commands in flight, and the ones nobody claims are queued for
 * take_unsolicited. A CommandScope around each command sets its deadline and data bound, which
 * read_response enforces by breaking the connection. While m_idle_tag is set, only idle_wait and
 * idle_done are accepted; every other command fails.
 */
#include "imap/client.h"

#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "core/error.h"
#include "core/log.h"
#include "core/utf8.h"
#include "imap/parser.h"

// g++ 12 sees a moved-from std::variant<T, Failure> in the vectors of results as possibly
// uninitialised; every element is constructed before use.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace ovmail::imap {
namespace {

// The read buffer's usual size and the smallest piece asked of the stream; CommandScope shrinks
// the buffer back to it after a command.
constexpr std::size_t kReadChunk = 64 * 1024;
// Big literals are read in pieces of this size: the read buffer never takes the size a
// server announces before its bytes are there.
constexpr std::size_t kBigReadChunk = 1 << 20;
// Commands after which no folder, or another one, is selected.
bool leaves_selection(std::string_view verb) {
  // Compares case-insensitively against the command's first piece; start uses the answer to reset
  // m_highest_uid.
  for (std::string_view name : {"SELECT", "EXAMINE", "CLOSE", "UNSELECT"}) {
    if (ascii_iequals(verb, name)) return true;
  }
  return false;
}

// Untagged data kept for the caller between commands, by count and by wire bytes.
constexpr std::size_t kMaxUnsolicited = 10'000;
// offer_untagged drops the oldest queued entries until a new one fits both this 8 MiB bound and
// the count bound.
constexpr std::size_t kMaxUnsolicitedBytes = std::size_t{8} << 20;
// What a FETCH response read over costs its command's data bound, and the part of that bound
// kept for such responses once the others have filled the rest: a flood of them ends the
// command as a flood of data does.
constexpr std::uint64_t kReadOverCost = 16;
// read_response keeps min(this, max_data / 16) in reserve: with max_data at 4 MiB the reserve is
// 256 KiB, and with 64 MiB it is the full 1 MiB.
constexpr std::uint64_t kReadOverReserve = std::uint64_t{1} << 20;
// Message bodies past this size in one command hand their memory back to the system.
constexpr std::uint64_t kTrimAfter = std::uint64_t{8} << 20;

// Callers wrap this in broken(): after an answer out of place, the client can no longer tell where
// the conversation stands.
Failure unexpected(const Response& response) {
  return {ErrorKind::Parse, "encountered unexpected parsed response: " + debug_string(response)};
}

// The user sees the protocol's short text; the log keeps where and why, never the bytes
// themselves (they may hold mail).
Failure parse_failure(std::string_view stage, const ParseError& error) {
  // Only the offset and the reason are logged, as the comment above requires.
  log_warning("IMAP " + std::string(stage) + " error at byte " + std::to_string(error.offset) +
              ": " + error.reason);
  return {ErrorKind::Parse, "unable to parse status response"};
}

// An untagged response, whose end the framing found: one the client cannot read is skipped.
bool is_untagged(std::string_view response) { return response.starts_with("* "); }

// A null result for any response other than a status line without a tag.
const StatusResponse* as_untagged_status(const Response& response) {
  auto* status = std::get_if<StatusResponse>(&response);
  return status && status->tag.empty() ? status : nullptr;
}

// With max_search_line at 10 MiB and max_data at 1 MiB, the reader is built with a 1 MiB search
// line.
ReaderLimits reader_limits(const ClientOptions& options) {
  ReaderLimits limits = options.limits;
  // A search answer is data: the command's data bound is its cap.
  limits.max_search_line = static_cast<std::size_t>(
      std::min<std::uint64_t>(limits.max_search_line, options.bounds.max_data));
  return limits;
}

}  // namespace

// The bounds of one command, from its first byte sent to its completion. A pipeline is one
// command: a scope opened inside another adds nothing.
class Client::CommandScope {
 public:
  // m_outer is true only when no deadline is set yet, that is, for the outermost scope. It counts
  // data from zero and credits the body bytes already announced, so only bodies announced during
  // this command extend its deadline.
  explicit CommandScope(Client& client) : m_client(client), m_outer(!client.m_deadline) {
    if (!m_outer) return;
    m_client.m_deadline = std::chrono::steady_clock::now() + client.m_options.bounds.total;
    m_client.m_command_data = 0;
    m_client.m_body_credited = client.m_reader.body_announced();
    m_announced_before = m_client.m_body_credited;
  }
  // Nested scopes return at once: only the outermost clears the deadline, writes the logs and
  // gives memory back.
  ~CommandScope() {
    if (!m_outer) return;
    m_client.m_deadline.reset();
    // One line each for the command, however many responses a server makes us pass over.
    if (m_client.m_read_over_log.count > 0) {
      log_warning("IMAP FETCH: " + std::to_string(m_client.m_read_over_log.count) +
                  " response(s) read over, the first " + m_client.m_read_over_log.first);
    }
    if (m_client.m_skipped_log.count > 0) {
      log_warning("IMAP: " + std::to_string(m_client.m_skipped_log.count) +
                  " untagged response(s) skipped, the first: " + m_client.m_skipped_log.first);
    }
    m_client.m_read_over_log = {};
    m_client.m_skipped_log = {};
    // A large read gives its memory back, to the system too: the allocator would keep the
    // freed pages of a worker's arena for that thread alone.
    m_client.m_reader.compact();
    // After a command that read big literals, the buffer returns to 64 KiB and its capacity is
    // released.
    if (m_client.m_buffer.size() > kReadChunk) {
      m_client.m_buffer.resize(kReadChunk);
      m_client.m_buffer.shrink_to_fit();
    }
    // malloc_trim runs only when more than 8 MiB of bodies were announced during this command.
    if (m_client.m_reader.body_announced() - m_announced_before > kTrimAfter) ::malloc_trim(0);
  }
  CommandScope(const CommandScope&) = delete;
  CommandScope& operator=(const CommandScope&) = delete;

 private:
  Client& m_client;
  const bool m_outer;
  std::uint64_t m_announced_before = 0;
};

// The buffer starts at kReadChunk, the size that read_response asks of the stream for small
// answers.
Client::Client(std::unique_ptr<Stream> stream, ClientOptions options)
    : m_stream(std::move(stream)), m_options(options), m_reader(reader_limits(options)) {
  m_buffer.resize(kReadChunk);
}

// Only timeouts and size overruns carry the account owner and server; other failures pass
// unchanged.
Failure Client::stamped(Failure error) const {
  if (error.kind == ErrorKind::TimedOut || error.kind == ErrorKind::TooLarge) {
    error.owner = m_options.owner;
    error.server = m_options.server;
  }
  return error;
}

Client::~Client() = default;

bool Client::has_capability(std::string_view name) const {
  return std::any_of(m_capabilities.begin(), m_capabilities.end(),
                     [&](const std::string& c) { return ascii_iequals(c, name); });
}

// Once this is called, usable() answers false; the stream is shut down as well, so a read in
// progress ends.
void Client::shutdown() {
  m_shut_down = true;
  m_stream->shutdown();
}

bool Client::usable() const { return !m_broken && !m_bye && !m_shut_down; }

// The counter is incremented first, so the first tag is "A1".
std::string Client::next_tag() { return "A" + std::to_string(++m_tag_counter); }

// A connection broken mid-answer is never used again: it ends at once, so that a server that
// floods or drips learns it as early as we do.
Failure Client::broken(Failure error) {
  // Only the first failure is kept in m_broken and shuts the stream; later calls still return
  // their own stamped error.
  error = stamped(std::move(error));
  if (!m_broken) {
    m_broken = error;
    m_stream->shutdown();
  }
  return error;
}

// Moves the queued responses out in arrival order and resets both the count and the byte total, so
// the queue's bounds start afresh.
std::vector<Response> Client::take_unsolicited() {
  std::vector<Response> taken;
  taken.reserve(m_unsolicited.size());
  for (auto& [response, size] : m_unsolicited) taken.push_back(std::move(response));
  m_unsolicited.clear();
  m_unsolicited_bytes = 0;
  return taken;
}

// Remembers what every response tells about the connection itself.
void Client::note(const Response& response) {
  // Capabilities are replaced whole by a CAPABILITY response or by a CAPABILITY response code; an
  // untagged BYE sets m_bye, after which usable() is false.
  if (std::holds_alternative<Expunge>(response)) ++m_expunges;
  if (auto* caps = std::get_if<Capabilities>(&response)) m_capabilities = caps->names;
  if (auto* status = std::get_if<StatusResponse>(&response)) {
    if (status->code && status->code->kind == ResponseCode::Kind::Capability) {
      m_capabilities = status->code->items;
    }
    if (status->tag.empty() && status->condition == Condition::Bye) m_bye = true;
  }
}

// Loops until the reader holds a whole response or a streamed-body step fails, feeding it from the
// stream in between. An empty optional means `timeout` passed in silence while the command's
// deadline, if any, had not. Every failure here breaks the connection.
Result<std::optional<Response>> Client::read_response(std::chrono::milliseconds timeout) {
  // Once broken, the connection is never read again.
  if (m_broken) return fail(Failure{ErrorKind::ConnectionLost, {}});
  const CommandBounds& bounds = m_options.bounds;
  const Failure silent{ErrorKind::TimedOut, std::string(kSilent),
                       static_cast<std::uint64_t>(m_options.io_timeout.count())};
  const Failure overtime{ErrorKind::TimedOut, std::string(kOvertime),
                         static_cast<std::uint64_t>(bounds.total.count())};
  // Bodies are streamed only while a sink is set; otherwise they stay in the response.
  m_reader.stream_bodies(m_sink != nullptr);
  const std::uint64_t reserve = std::min(kReadOverReserve, bounds.max_data / 16);
  for (;;) {
    // Reading over applies only inside a command, without a sink, and while m_read_over is above
    // zero. The allowance is max_data minus the data counted so far and the reserve, and never
    // below zero: with 4 MiB max_data, a 256 KiB reserve and 1 MiB counted, 2.75 MiB are left.
    if (m_read_over > 0 && m_deadline && !m_sink) {
      const std::uint64_t held = m_command_data + reserve;
      m_reader.read_over_large_fetches(bounds.max_data > held ? bounds.max_data - held : 0);
    } else {
      m_reader.read_over_large_fetches(std::nullopt);
    }
    ResponseReader::Next next = m_reader.next();
    // Each FETCH read over costs 16 bytes of the bound and comes back as a FetchData marked cut,
    // with its sequence number and UID. m_last_size is set to 0, so queuing it adds nothing to the
    // unsolicited bytes.
    if (next.state == ResponseReader::State::Skipped) {
      m_command_data += kReadOverCost;
      if (m_command_data > bounds.max_data) {
        return fail(broken({ErrorKind::TooLarge, std::string(kTooMuchData), bounds.max_data}));
      }
      // The count grows with each response, but only the first one's detail is kept for the
      // scope's log line.
      if (m_read_over_log.count++ == 0) {
        m_read_over_log.first =
            "of message " + std::to_string(next.sequence) + ": " + next.error.reason;
      }
      FetchData cut;
      cut.sequence = next.sequence;
      if (next.uid) cut.uid = next.uid;
      cut.cut = true;
      m_last_size = 0;
      return std::optional<Response>(Response(std::move(cut)));
    }
    // Streamed body bytes are left out: a 5,000-byte response with 4,000 body bytes counts 1,000
    // against max_data. Outside a command nothing is counted.
    if (next.state == ResponseReader::State::Done) {
      if (m_deadline) {
        m_command_data += next.response.size() - next.body_bytes;
        if (m_command_data > bounds.max_data) {
          return fail(broken({ErrorKind::TooLarge, std::string(kTooMuchData), bounds.max_data}));
        }
      }
      // offer_untagged charges this size to the unsolicited queue.
      m_last_size = next.response.size();
      auto parsed = parse_response(next.response);
      // Outside a command the skip is logged at once; inside one it is counted, and the scope logs
      // it once when the command ends.
      if (!parsed && is_untagged(next.response)) {
        // Whatever a server adds of its own, the framing carries us past it.
        if (!m_deadline) {
          parse_failure("untagged response skipped, parse", parsed.error());
        } else if (m_skipped_log.count++ == 0) {
          m_skipped_log.first = "parse error at byte " + std::to_string(parsed.error().offset) +
                                ": " + parsed.error().reason;
        }
        continue;
      }
      // An unreadable tagged response or continuation cannot be passed over, so it breaks the
      // connection.
      if (!parsed) return fail(broken(parse_failure("response", parsed.error())));
      note(parsed.value());
      return std::optional<Response>(std::move(parsed.value()));
    }
    // A sink that refuses a body breaks the connection: the server goes on sending its bytes, and
    // nothing would take them.
    if (next.state == ResponseReader::State::BodyStart) {
      if (auto begun = m_sink->begin(next.sequence, next.body_bytes); !begun) {
        return fail(broken(std::move(begun.error())));
      }
      continue;
    }
    if (next.state == ResponseReader::State::Body) {
      if (auto written = m_sink->write(next.response); !written) {
        return fail(broken(std::move(written.error())));
      }
      continue;
    }
    if (next.state == ResponseReader::State::Error) {
      if (next.error.too_large) {
        return fail(broken({ErrorKind::TooLarge, next.error.reason, next.error.cap}));
      }
      return fail(broken(parse_failure("framing", next.error)));
    }
    // The reader needs more bytes; the wait is `timeout`, shortened to the command's deadline when
    // one is set.
    std::chrono::milliseconds wait = timeout;
    if (m_deadline) {
      // A body may take longer than other answers: its announced size at the floor rate.
      if (std::uint64_t announced = m_reader.body_announced(); announced > m_body_credited) {
        *m_deadline +=
            std::chrono::milliseconds((announced - m_body_credited) * 1000 /
                                      std::max<std::uint64_t>(1, bounds.body_bytes_per_second));
        m_body_credited = announced;
      }
      auto left = *m_deadline - std::chrono::steady_clock::now();
      if (left <= left.zero()) return fail(broken(overtime));
      // Rounding up keeps a wait of less than one millisecond from becoming zero before the
      // deadline.
      wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(left));
    }
    // Read big literals in big pieces, small answers in one chunk.
    std::size_t want = std::max<std::uint64_t>(
        kReadChunk, std::min<std::uint64_t>(m_reader.literal_left(), kBigReadChunk));
    if (m_buffer.size() < want) m_buffer.resize(want);
    auto read = m_stream->read_some(std::span(m_buffer.data(), want), wait);
    if (!read) return fail(broken(read.error()));
    // A stream closed by the peer mid-read ends the connection the same way as a failed read.
    if (read->end == Stream::Read::End::Closed) {
      return fail(broken({ErrorKind::ConnectionLost, {}}));
    }
    // Past the deadline this is an overrun. A full `timeout` of silence returns an empty optional
    // without breaking, and the caller decides what silence means.
    if (read->end == Stream::Read::End::TimedOut) {
      if (m_deadline && std::chrono::steady_clock::now() >= *m_deadline) {
        return fail(broken(overtime));
      }
      if (wait < timeout) continue;  // woken for the deadline, which was moved meanwhile
      return std::optional<Response>();
    }
    m_reader.feed(std::string_view(m_buffer.data(), read->size));
  }
}

// For ordinary commands silence is fatal: a full io_timeout without a response breaks the
// connection.
Result<Response> Client::read_response() {
  auto response = OVM_TRY(read_response(m_options.io_timeout));
  if (!response) {
    return fail(broken({ErrorKind::TimedOut, std::string(kSilent),
                        static_cast<std::uint64_t>(m_options.io_timeout.count())}));
  }
  return std::move(*response);
}

// The first open command whose claim returns true takes the response. Capabilities are dropped
// here, since note already stored them. Anything unclaimed other than an OK status adds to
// m_unclaimed. Unless the options say Drop, the response is queued after the oldest entries are
// evicted; a single response bigger than the byte bound is still queued when the queue is empty.
void Client::offer_untagged(Response& response, std::span<InFlight> commands) {
  for (InFlight& command : commands) {
    if (!command.done && command.claim && command.claim(response)) return;
  }
  if (std::holds_alternative<Capabilities>(response)) return;
  const auto* status = std::get_if<StatusResponse>(&response);
  if (!status || status->condition != Condition::Ok) ++m_unclaimed;
  if (m_options.unsolicited == Unsolicited::Drop) return;
  while (!m_unsolicited.empty() && (m_unsolicited.size() >= kMaxUnsolicited ||
                                    m_unsolicited_bytes + m_last_size > kMaxUnsolicitedBytes)) {
    m_unsolicited_bytes -= m_unsolicited.front().second;
    m_unsolicited.pop_front();
  }
  m_unsolicited_bytes += m_last_size;
  m_unsolicited.emplace_back(std::move(response), m_last_size);
}

// Answers true on a continuation. Answers false when the command's own completion arrives first,
// which is stored in state.done. A completion with another tag breaks the connection, and untagged
// responses are offered to this command's claim alone.
Result<bool> Client::await_continuation(InFlight& state) {
  for (;;) {
    Response response = OVM_TRY(read_response());
    if (std::holds_alternative<Continuation>(response)) return true;
    if (auto* status = std::get_if<StatusResponse>(&response); status && !status->tag.empty()) {
      if (status->tag != state.tag) return fail(broken(unexpected(response)));
      state.done = *status;  // refused before the literal was sent
      return false;
    }
    offer_untagged(response, std::span(&state, 1));
  }
}

// Sends file.size bytes from the descriptor through pread at offset `sent`, so the descriptor's
// own position is left as it was; a 2.5 MiB file goes as pieces of 1 MiB, 1 MiB and 0.5 MiB. EINTR
// is retried. A file that ends early breaks the connection, and the closing CRLF ends the command
// line that follows the literal.
Result<void> Client::send_file(const FileLiteral& file) {
  // Sized to the file and left uncleared: pread fills what is sent.
  const auto capacity = static_cast<std::size_t>(
      std::min<std::uint64_t>(kBigReadChunk, std::max<std::uint64_t>(file.size, 1)));
  auto piece = std::make_unique_for_overwrite<char[]>(capacity);
  for (std::uint64_t sent = 0; sent < file.size;) {
    std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(capacity, file.size - sent));
    ssize_t got = ::pread(file.fd, piece.get(), want, static_cast<off_t>(sent));
    if (got < 0 && errno == EINTR) continue;
    // The server waits for the announced bytes: a file that cannot give them ends the
    // connection.
    if (got < 0) return fail(broken(io_error(system_text(errno))));
    if (got == 0) return fail(broken(io_error("fichier raccourci pendant l'envoi")));
    auto written = m_stream->write_all(std::string_view(piece.get(), static_cast<std::size_t>(got)),
                                       m_options.io_timeout);
    if (!written) return fail(broken(written.error()));
    sent += static_cast<std::uint64_t>(got);
  }
  auto written = m_stream->write_all("\r\n", m_options.io_timeout);
  if (!written) return fail(broken(written.error()));
  return {};
}

// An argument error or a broken connection fails before any tag is spent. Each segment that awaits
// a continuation stops here when the server completes the command instead; success is still
// returned, with state.done set, so finish finds nothing open and complete reports the server's
// answer. With a file, the continuation is awaited after the last segment and the file is sent.
Result<void> Client::start(const Arguments& command, InFlight& state, const FileLiteral* file) {
  if (command.error()) return fail(*command.error());
  if (m_broken) return fail(Failure{ErrorKind::ConnectionLost, {}});
  state.tag = next_tag();
  // Whatever the server answers, the folder selected before is no longer.
  if (!command.pieces().empty() && leaves_selection(command.pieces().front().text)) {
    m_highest_uid = 0;
  }
  auto segments = render(state.tag, command, has_capability("LITERAL+"));
  for (const WireSegment& segment : segments) {
    auto written = m_stream->write_all(segment.bytes, m_options.io_timeout);
    if (!written) return fail(broken(written.error()));
    if (!segment.await_continuation) continue;
    if (!OVM_TRY(await_continuation(state))) return {};
  }
  if (file) {
    if (!OVM_TRY(await_continuation(state))) return {};
    OVM_TRY(send_file(*file));
  }
  return {};
}

// Reads until every command in `commands` has its completion. A continuation here is out of place
// and breaks the connection, as does a tag that belongs to no open command; untagged responses go
// to offer_untagged.
Result<void> Client::finish(std::span<InFlight> commands) {
  auto open = [&] {
    return std::any_of(commands.begin(), commands.end(), [](const InFlight& c) { return !c.done; });
  };
  while (open()) {
    Response response = OVM_TRY(read_response());
    if (std::holds_alternative<Continuation>(response)) return fail(broken(unexpected(response)));
    auto* status = std::get_if<StatusResponse>(&response);
    if (!status || status->tag.empty()) {
      offer_untagged(response, commands);
      continue;
    }
    auto it = std::find_if(commands.begin(), commands.end(),
                           [&](const InFlight& c) { return !c.done && c.tag == status->tag; });
    if (it == commands.end()) return fail(broken(unexpected(response)));
    it->done = std::move(*status);
  }
  return {};
}

// NO and BAD become failures and leave the connection usable; any other tagged condition breaks
// it.
Result<StatusResponse> Client::complete(const StatusResponse& done) {
  switch (done.condition) {
    case Condition::Ok:
      return done;
    case Condition::No:
      return fail(Failure{ErrorKind::No, done.text});
    case Condition::Bad:
      return fail(Failure{ErrorKind::Bad, done.text});
    default:
      return fail(broken(unexpected(done)));
  }
}

// Refused while IDLE runs. Runs start, then finish, then complete inside one scope; when start
// stopped early because the command was completed, finish returns at once.
Result<StatusResponse> Client::run(const Arguments& command, const Claim& claim) {
  if (m_idle_tag) return fail(Failure{ErrorKind::Parse, "expected response not found for: IDLE"});
  CommandScope scope(*this);
  InFlight state{{}, claim, {}};
  OVM_TRY(start(command, state));
  OVM_TRY(finish(std::span(&state, 1)));
  return complete(*state.done);
}

// The greeting must be an untagged OK or PREAUTH; BYE becomes a No failure with the server's text,
// and the connection is broken in every failing case.
Result<StatusResponse> Client::read_greeting() {
  CommandScope scope(*this);
  Response response = OVM_TRY(read_response());
  auto* status = as_untagged_status(response);
  if (!status) return fail(broken(unexpected(response)));
  if (status->condition == Condition::Bye) return fail(broken({ErrorKind::No, status->text}));
  if (status->condition != Condition::Ok && status->condition != Condition::Preauth) {
    return fail(broken(unexpected(response)));
  }
  return *status;
}

Result<StatusResponse> Client::login(std::string_view user, std::string_view password) {
  return run(Arguments().atom("LOGIN").string(user).string(password));
}

// The data of the last CAPABILITY response claimed is kept; a completion without one is a Parse
// failure.
Result<std::vector<std::string>> Client::capability() {
  std::optional<std::vector<std::string>> names;
  OVM_TRY(run(Arguments().atom("CAPABILITY"), [&](Response& r) {
    auto* caps = std::get_if<Capabilities>(&r);
    if (caps) names = caps->names;
    return caps != nullptr;
  }));
  if (!names) return fail(Failure{ErrorKind::Parse, "expected response not found for: CAPABILITY"});
  return std::move(*names);
}

// The claim takes EXISTS, RECENT, FLAGS and the untagged OK codes UIDVALIDITY, UIDNEXT, UNSEEN and
// PERMANENTFLAGS; anything else goes to the unsolicited queue. read_only comes from the code of
// the tagged completion.
Result<MailboxInfo> Client::open_mailbox(std::string_view verb, std::string_view mailbox) {
  MailboxInfo info;
  auto claim = [&](Response& r) {
    if (auto* exists = std::get_if<Exists>(&r)) {
      info.exists = exists->count;
    } else if (auto* recent = std::get_if<Recent>(&r)) {
      info.recent = recent->count;
    } else if (auto* flags = std::get_if<Flags>(&r)) {
      info.flags = flags->flags;
    } else if (auto* status = as_untagged_status(r);
               status && status->condition == Condition::Ok && status->code) {
      const ResponseCode& code = *status->code;
      using Kind = ResponseCode::Kind;
      if (code.kind == Kind::Uidvalidity) info.uidvalidity = code.number;
      if (code.kind == Kind::Uidnext) info.uidnext = code.number;
      if (code.kind == Kind::Unseen) info.unseen = code.number;
      if (code.kind == Kind::PermanentFlags) info.permanent_flags = code.items;
    } else {
      return false;
    }
    return true;
  };
  StatusResponse done = OVM_TRY(run(Arguments().atom(verb).string(mailbox), claim));
  info.read_only = done.code && done.code->kind == ResponseCode::Kind::ReadOnly;
  return info;
}

Result<MailboxInfo> Client::select(std::string_view mailbox) {
  return open_mailbox("SELECT", mailbox);
}

Result<MailboxInfo> Client::examine(std::string_view mailbox) {
  return open_mailbox("EXAMINE", mailbox);
}

// LSUB listings are left unclaimed and go to the unsolicited queue.
Result<std::vector<MailboxListing>> Client::list(std::string_view reference,
                                                 std::string_view pattern) {
  std::vector<MailboxListing> listings;
  OVM_TRY(run(Arguments().atom("LIST").string(reference).string(pattern), [&](Response& r) {
    auto* listing = std::get_if<MailboxListing>(&r);
    if (!listing || listing->lsub) return false;
    listings.push_back(std::move(*listing));
    return true;
  }));
  return listings;
}

// A pipeline of one; its single result is unwrapped.
Result<MailboxStatus> Client::status(std::string_view mailbox, std::string_view items) {
  std::string name(mailbox);
  auto results = status_many(std::span(&name, 1), items);
  if (!results.front()) return fail(results.front().error());
  return std::move(results.front().value());
}

// Each claim takes the first STATUS response whose mailbox name equals its own byte for byte and
// refuses any after it. With a name asked twice, the first response goes to the first claim and
// the second to the second. This scope is the outer one, so run_pipelined's adds nothing.
std::vector<Result<MailboxStatus>> Client::status_many(std::span<const std::string> mailboxes,
                                                       std::string_view items) {
  CommandScope scope(*this);
  std::vector<std::optional<MailboxStatus>> found(mailboxes.size());
  std::vector<Arguments> commands(mailboxes.size());
  std::vector<Claim> claims(mailboxes.size());
  for (std::size_t i = 0; i < mailboxes.size(); ++i) {
    commands[i].atom("STATUS").string(mailboxes[i]).atom(items);
    claims[i] = [&, i](Response& r) {
      auto* status = std::get_if<MailboxStatus>(&r);
      if (!status || found[i] || status->mailbox != mailboxes[i]) return false;
      found[i] = std::move(*status);
      return true;
    };
  }
  auto done = run_pipelined(commands, claims);
  std::vector<Result<MailboxStatus>> results;
  results.reserve(mailboxes.size());
  for (std::size_t i = 0; i < mailboxes.size(); ++i) {
    // A command's failure comes first; a command completed without its STATUS data is a Parse
    // failure.
    if (!done[i]) {
      results.push_back(fail(done[i].error()));
    } else if (!found[i]) {
      results.push_back(fail(Failure{ErrorKind::Parse, "expected response not found for: STATUS"}));
    } else {
      results.push_back(std::move(*found[i]));
    }
  }
  return results;
}

// Commands rendered as a single segment are gathered with their tags into `wire` and sent
// together. A command with a synchronising literal first flushes those gathered before it, then
// runs alone through start and finish. Failures stay per command: one command's error does not
// stop the others from being tried.
std::vector<Result<StatusResponse>> Client::run_pipelined(std::span<const Arguments> commands,
                                                          std::span<const Claim> claims) {
  CommandScope scope(*this);
  std::vector<InFlight> flights(commands.size());
  std::vector<std::optional<Failure>> errors(commands.size());
  // Marking a command done with an empty status makes finish treat it as closed; `errors` keeps
  // its real outcome.
  auto give_up = [&](std::size_t i, Failure error) {
    errors[i] = std::move(error);
    flights[i].done = StatusResponse{};
  };
  bool literal_plus = has_capability("LITERAL+");
  std::string wire;
  std::size_t first_open = 0;  // commands from here on are written or waiting to be
  // Writes what is waiting and reads the answers of every command before `end`.
  auto flush = [&](std::size_t end) {
    Result<void> outcome;
    if (!wire.empty()) {
      auto written = m_stream->write_all(wire, m_options.io_timeout);
      wire.clear();
      if (!written) outcome = fail(broken(written.error()));
    }
    std::span<InFlight> batch(flights.data() + first_open, end - first_open);
    if (outcome) outcome = finish(batch);
    for (std::size_t i = first_open; !outcome && i < end; ++i) {
      if (!flights[i].done) give_up(i, outcome.error());
    }
    first_open = end;
  };
  for (std::size_t i = 0; i < commands.size(); ++i) {
    if (!claims.empty()) flights[i].claim = claims[i];
    if (m_idle_tag) {
      give_up(i, Failure{ErrorKind::Parse, "expected response not found for: IDLE"});
    } else if (commands[i].error()) {
      give_up(i, *commands[i].error());
    } else if (m_broken) {
      give_up(i, Failure{ErrorKind::ConnectionLost, {}});
    } else {
      std::string tag = next_tag();
      auto segments = render(tag, commands[i], literal_plus);
      if (segments.size() == 1) {
        flights[i].tag = std::move(tag);
        wire += segments.front().bytes;
        continue;
      }
      // A synchronising literal waits for the server: everything before it is answered first.
      m_tag_counter--;
      flush(i);
      auto alone = start(commands[i], flights[i]);
      if (alone) alone = finish(std::span(&flights[i], 1));
      if (!alone) give_up(i, alone.error());
    }
    // Moves past a command given up or run alone when no batched command waits before it;
    // otherwise the next flush includes it, and finish passes over it as done.
    if (first_open == i) first_open = i + 1;
  }
  flush(commands.size());
  std::vector<Result<StatusResponse>> results;
  results.reserve(commands.size());
  // A recorded error wins; every other command is judged by its completion.
  for (std::size_t i = 0; i < commands.size(); ++i) {
    if (errors[i]) {
      results.push_back(fail(*errors[i]));
    } else {
      results.push_back(complete(*flights[i].done));
    }
  }
  return results;
}

Result<StatusResponse> Client::create(std::string_view mailbox) {
  return run(Arguments().atom("CREATE").string(mailbox));
}

Result<StatusResponse> Client::rename(std::string_view from, std::string_view to) {
  return run(Arguments().atom("RENAME").string(from).string(to));
}

Result<StatusResponse> Client::delete_mailbox(std::string_view mailbox) {
  return run(Arguments().atom("DELETE").string(mailbox));
}

Result<StatusResponse> Client::close() { return run(Arguments().atom("CLOSE")); }

Result<StatusResponse> Client::expunge() { return run(Arguments().atom("EXPUNGE")); }

// With Updates::Leave, only FETCH responses that answer the asked items are claimed, and the
// others, such as flag updates, go to the unsolicited queue; Take claims all. `each` is held by
// reference and must outlive the claim. Claimed UIDs raise m_highest_uid.
Client::Claim Client::fetch_claim(std::string_view items,
                                  const std::function<void(FetchData&)>& each, Updates updates) {
  return [this, asked = AnswerItems(items), &each, updates](Response& r) {
    auto* fetch = std::get_if<FetchData>(&r);
    if (!fetch || (updates == Updates::Leave && !asked.answered_by(*fetch))) return false;
    if (fetch->uid) m_highest_uid = std::max(m_highest_uid, *fetch->uid);
    each(*fetch);
    return true;
  };
}

// Reading over large FETCH answers is on for this command only, while `read_over` lives.
Result<StatusResponse> Client::fetch_each(FetchBy by, std::string_view set, std::string_view items,
                                          const std::function<void(FetchData&)>& each) {
  ReadOverLargeFetches read_over(*this);
  return run(Arguments().atom(by == FetchBy::Uid ? "UID FETCH" : "FETCH").atom(set).atom(items),
             fetch_claim(items, each, Updates::Take));
}

// The sink is set only for this run. Both it and body streaming are cleared before the result is
// checked, so a failed fetch leaves neither behind for the next command.
Result<std::vector<FetchData>> Client::fetch_command(std::string_view verb, std::string_view set,
                                                     std::string_view items, BodySink* sink) {
  std::vector<FetchData> answers;
  m_sink = sink;
  const std::function<void(FetchData&)> keep = [&](FetchData& f) {
    answers.push_back(std::move(f));
  };
  auto done = run(Arguments().atom(verb).atom(set).atom(items), fetch_claim(items, keep));
  m_sink = nullptr;
  m_reader.stream_bodies(false);
  if (!done) return fail(std::move(done.error()));
  return answers;
}

Result<std::vector<FetchData>> Client::fetch_streamed(std::string_view set, std::string_view items,
                                                      BodySink& sink) {
  return fetch_command("FETCH", set, items, &sink);
}

Result<std::vector<FetchData>> Client::uid_fetch_streamed(std::string_view set,
                                                          std::string_view items, BodySink& sink) {
  return fetch_command("UID FETCH", set, items, &sink);
}

namespace {

// One message's body into a file, as it arrives.
class FileSink : public BodySink {
 public:
  // Takes the body of a single message; the descriptor stays the caller's.
  explicit FileSink(int fd) : m_fd(fd) {}
  // A second body fails the fetch, and read_response then breaks the connection.
  Status begin(std::uint32_t, std::uint64_t size) override {
    // One message was asked for: a second body has nowhere to go.
    if (m_size) return fail(Failure{ErrorKind::Parse, "expected response not found for: FETCH"});
    m_size = size;
    return {};
  }
  // Writes in a loop until the whole piece is written, retrying on EINTR.
  Status write(std::string_view piece) override {
    while (!piece.empty()) {
      ssize_t written = ::write(m_fd, piece.data(), piece.size());
      if (written < 0 && errno == EINTR) continue;
      if (written < 0) return fail(io_error(system_text(errno)));
      piece.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
  }
  std::optional<std::uint64_t> size() const { return m_size; }

 private:
  int m_fd;
  std::optional<std::uint64_t> m_size;
};

}  // namespace

// The size is empty when the server sent no body for the UID.
Result<std::optional<std::uint64_t>> Client::uid_fetch_to_file(std::uint32_t uid, int fd) {
  FileSink sink(fd);
  OVM_TRY(uid_fetch_streamed(std::to_string(uid), "(UID BODY.PEEK[])", sink));
  return sink.size();
}

Result<std::vector<FetchData>> Client::fetch(std::string_view set, std::string_view items) {
  return fetch_command("FETCH", set, items);
}

Result<std::vector<FetchData>> Client::uid_fetch(std::string_view set, std::string_view items) {
  return fetch_command("UID FETCH", set, items);
}

// The numbers of every SEARCH response are concatenated in arrival order and only then raise
// m_highest_uid.
Result<std::vector<std::uint32_t>> Client::uid_search(const Arguments& criteria) {
  std::vector<std::uint32_t> uids;
  OVM_TRY(run(Arguments().atom("UID SEARCH").append(criteria), [&](Response& r) {
    auto* search = std::get_if<SearchResult>(&r);
    if (!search) return false;
    uids.insert(uids.end(), search->numbers.begin(), search->numbers.end());
    return true;
  }));
  for (std::uint32_t uid : uids) m_highest_uid = std::max(m_highest_uid, uid);
  return uids;
}

Result<StatusResponse> Client::store(std::string_view set, std::string_view change) {
  return run(Arguments().atom("STORE").atom(set).atom(change));
}

Result<StatusResponse> Client::uid_store(std::string_view set, std::string_view change) {
  return run(Arguments().atom("UID STORE").atom(set).atom(change));
}

Result<StatusResponse> Client::uid_copy(std::string_view set, std::string_view mailbox) {
  return run(Arguments().atom("UID COPY").atom(set).string(mailbox));
}

Result<StatusResponse> Client::uid_move(std::string_view set, std::string_view mailbox) {
  return run(Arguments().atom("UID MOVE").atom(set).string(mailbox));
}

Result<StatusResponse> Client::uid_expunge(std::string_view set) {
  return run(Arguments().atom("UID EXPUNGE").atom(set));
}

// The message goes as a synchronising literal, so start waits for the server's continuation before
// sending it.
Result<StatusResponse> Client::append(std::string_view mailbox, std::string_view flags,
                                      std::string_view message) {
  Arguments command;
  command.atom("APPEND").string(mailbox);
  if (!flags.empty()) command.atom(flags);
  command.literal(message, LiteralMode::Synchronizing);
  return run(command);
}

// The size comes from fstat, and the literal marker is added as an atom so that the command line
// ends with it; start then waits for the continuation and streams the file. A file shortened after
// fstat breaks the connection.
Result<StatusResponse> Client::append_file(std::string_view mailbox, std::string_view flags, int fd,
                                           std::string_view date) {
  if (m_idle_tag) return fail(Failure{ErrorKind::Parse, "expected response not found for: IDLE"});
  struct stat info {};
  if (::fstat(fd, &info) != 0) return fail(io_error(system_text(errno)));
  FileLiteral file{fd, static_cast<std::uint64_t>(info.st_size)};
  Arguments command;
  command.atom("APPEND").string(mailbox);
  if (!flags.empty()) command.atom(flags);
  if (!date.empty()) command.string(date);
  command.atom("{" + std::to_string(file.size) + "}");
  CommandScope scope(*this);
  // Sending the message may take as long as receiving one of its size.
  *m_deadline += std::chrono::milliseconds(
      file.size * 1000 / std::max<std::uint64_t>(1, m_options.bounds.body_bytes_per_second));
  InFlight state;
  OVM_TRY(start(command, state, &file));
  OVM_TRY(finish(std::span(&state, 1)));
  return complete(*state.done);
}

Result<StatusResponse> Client::noop() { return run(Arguments().atom("NOOP")); }

Result<StatusResponse> Client::logout() {
  auto done = run(Arguments().atom("LOGOUT"));
  // The server may close right after its BYE, before the completion arrives.
  if (!done && done.error().kind == ErrorKind::ConnectionLost && m_bye) {
    return StatusResponse{"", Condition::Ok, std::nullopt, "LOGOUT"};
  }
  return done;
}

// Sends IDLE and reads until the continuation, queuing untagged responses meanwhile. A NO or BAD
// completion is returned without breaking the connection; any other tagged answer breaks it. The
// scope ends on return, so the waits that follow have no total deadline and no data bound.
Status Client::idle_start() {
  if (m_idle_tag) return fail(Failure{ErrorKind::Parse, "expected response not found for: IDLE"});
  CommandScope scope(*this);
  InFlight state;
  OVM_TRY(start(Arguments().atom("IDLE"), state));
  for (;;) {
    Response response = OVM_TRY(read_response());
    if (std::holds_alternative<Continuation>(response)) break;
    auto* status = std::get_if<StatusResponse>(&response);
    if (status && status->tag == state.tag) {
      OVM_TRY(complete(*status));
      return fail(broken(unexpected(response)));  // an OK without a continuation
    }
    if (status && !status->tag.empty()) return fail(broken(unexpected(response)));
    offer_untagged(response, {});
  }
  m_idle_tag = state.tag;
  return {};
}

// Each wait lasts at most `quiet_limit`, and silence answers TimedOut without breaking.
// Continuations and untagged OK lines are passed over; any other untagged response is queued and
// wakes the caller.
Result<IdleWake> Client::idle_wait(std::chrono::milliseconds quiet_limit) {
  if (!m_idle_tag) return fail(Failure{ErrorKind::Parse, "expected response not found for: IDLE"});
  for (;;) {
    auto response = OVM_TRY(read_response(quiet_limit));
    if (!response) return IdleWake::TimedOut;
    if (std::holds_alternative<Continuation>(*response)) continue;
    auto* status = std::get_if<StatusResponse>(&*response);
    if (status && !status->tag.empty()) return fail(broken(unexpected(*response)));
    if (status && status->condition == Condition::Ok) continue;
    offer_untagged(*response, {});
    return IdleWake::Data;
  }
}

// The IDLE tag is cleared before any check, so the client leaves IDLE even when the connection is
// already broken. DONE is written, and finish then reads IDLE's own completion.
Result<StatusResponse> Client::idle_done() {
  if (!m_idle_tag) return fail(Failure{ErrorKind::Parse, "expected response not found for: IDLE"});
  CommandScope scope(*this);
  InFlight state{*m_idle_tag, {}, {}};
  m_idle_tag.reset();
  if (m_broken) return fail(Failure{ErrorKind::ConnectionLost, {}});
  auto written = m_stream->write_all("DONE\r\n", m_options.io_timeout);
  if (!written) return fail(broken(written.error()));
  OVM_TRY(finish(std::span(&state, 1)));
  return complete(*state.done);
}

}  // namespace ovmail::imap
