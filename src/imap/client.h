#pragma once

// The IMAP4rev1 client: one command at a time over a Stream (STATUS may be pipelined), every
// read and write under a deadline. Untagged data that a command does not claim is kept for the
// caller or dropped, as ClientOptions says; it never mixes with the command's own answer. An
// untagged response the client cannot read is skipped and logged (RFC 3501 section 7): only
// what breaks the framing, or a completion that cannot be read, ends the connection.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "imap/command.h"
#include "imap/reader.h"
#include "imap/response.h"
#include "imap/result.h"
#include "imap/stream.h"

namespace ovmail::imap {

enum class Unsolicited { Drop, Keep };

// How long and how much one command, or one pipeline, may hold the connection, whatever
// trickles in (a flood of untagged data, one byte now and then). Past a bound the command
// fails and the connection is finished.
struct CommandBounds {
  // No command is held longer than this...
  std::chrono::milliseconds total{120'000};
  // ...except for message bodies: each announced body adds its size at this floor rate (64 KiB/s,
  // about 512 kbit/s), so a 64 MiB message may take some 19 minutes.
  std::uint64_t body_bytes_per_second = 64 * 1024;
  // Untagged data read during one command outside message bodies (the reader caps those), kept
  // or dropped alike. A listing of 150 summaries is some hundreds of KiB; a search answer
  // holds some 6.5 bytes per message of the folder, in one line that this bound caps.
  std::uint64_t max_data = std::uint64_t{16} << 20;
};

struct ClientOptions {
  // A command answer that makes no progress for this long fails (the server "ne répond pas").
  std::chrono::milliseconds io_timeout{60'000};
  CommandBounds bounds;
  Unsolicited unsolicited = Unsolicited::Drop;
  ReaderLimits limits;
  // Named in the texts of the connection's own failures (deadlines, sizes past a bound):
  // whose connection it is (an account's name) and the server's host, when known.
  std::string owner;
  std::string server;
};

// Where a streamed FETCH puts message bodies, piece by piece as they arrive.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // A body of `size` bytes begins, in the FETCH response of message number `sequence`.
  virtual Status begin(std::uint32_t sequence, std::uint64_t size) = 0;
  virtual Status write(std::string_view piece) = 0;
};

// The answer to SELECT or EXAMINE.
struct MailboxInfo {
  std::uint32_t exists = 0;
  std::uint32_t recent = 0;
  std::optional<std::uint32_t> uidvalidity;
  std::optional<std::uint32_t> uidnext;
  std::optional<std::uint32_t> unseen;
  std::vector<std::string> flags;
  std::vector<std::string> permanent_flags;
  bool read_only = false;
  bool operator==(const MailboxInfo&) const = default;
};

enum class IdleWake { Data, TimedOut };

// What the set of a FETCH names: message numbers, or UIDs (UID FETCH).
enum class FetchBy { Sequence, Uid };

class Client {
 public:
  // Offered to each untagged response while a command runs; true claims it for the command.
  using Claim = std::function<bool(Response&)>;

  explicit Client(std::unique_ptr<Stream> stream, ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The server's first response (OK or PREAUTH; BYE fails as "no response: ...").
  Result<StatusResponse> read_greeting();

  // What the server announced so far (greeting, LOGIN answer, CAPABILITY).
  const std::vector<std::string>& capabilities() const { return m_capabilities; }
  bool has_capability(std::string_view name) const;

  Result<StatusResponse> login(std::string_view user, std::string_view password);
  Result<std::vector<std::string>> capability();
  Result<MailboxInfo> select(std::string_view mailbox);
  Result<MailboxInfo> examine(std::string_view mailbox);
  Result<std::vector<MailboxListing>> list(std::string_view reference, std::string_view pattern);
  Result<MailboxStatus> status(std::string_view mailbox, std::string_view items);
  // One STATUS per mailbox, all sent in one write and answered in one round trip.
  std::vector<Result<MailboxStatus>> status_many(std::span<const std::string> mailboxes,
                                                 std::string_view items);
  Result<StatusResponse> create(std::string_view mailbox);
  Result<StatusResponse> rename(std::string_view from, std::string_view to);
  Result<StatusResponse> delete_mailbox(std::string_view mailbox);
  Result<StatusResponse> close();
  Result<StatusResponse> expunge();
  // `set` is a sequence set ("1:*", "851:1000"); `items` an item list as sent. A response that
  // carries none of the items asked for (AnswerItems) is an update the server sent on its own,
  // no answer: it goes with the unsolicited data.
  Result<std::vector<FetchData>> fetch(std::string_view set, std::string_view items);
  Result<std::vector<FetchData>> uid_fetch(std::string_view set, std::string_view items);
  // The same, each response handed to `each` as it comes, none held after it: the answers and
  // the updates the server sends meanwhile, which AnswerItems tells apart. A message past a
  // bound is read over and handed out cut (ReadOverLargeFetches), and the others go on.
  Result<StatusResponse> fetch_each(FetchBy by, std::string_view set, std::string_view items,
                                    const std::function<void(FetchData&)>& each);
  // The same, with the message bodies handed to `sink` as they arrive, never held whole and
  // not capped by ReaderLimits::max_body; their sections come back empty. When the sink
  // fails, the command fails with its error and the connection ends (the rest of the body
  // is still on its way).
  Result<std::vector<FetchData>> fetch_streamed(std::string_view set, std::string_view items,
                                                BodySink& sink);
  Result<std::vector<FetchData>> uid_fetch_streamed(std::string_view set, std::string_view items,
                                                    BodySink& sink);
  // BODY.PEEK[] of one message written to the open file `fd` as it arrives: answers the
  // message's size, or none when the server answered no body (the message is gone).
  Result<std::optional<std::uint64_t>> uid_fetch_to_file(std::uint32_t uid, int fd);
  // `criteria` may hold strings that need literals (CHARSET UTF-8 searches).
  Result<std::vector<std::uint32_t>> uid_search(const Arguments& criteria);
  // `change` is e.g. "+FLAGS.SILENT (\Deleted)".
  Result<StatusResponse> store(std::string_view set, std::string_view change);
  Result<StatusResponse> uid_store(std::string_view set, std::string_view change);
  Result<StatusResponse> uid_copy(std::string_view set, std::string_view mailbox);
  Result<StatusResponse> uid_move(std::string_view set, std::string_view mailbox);
  Result<StatusResponse> uid_expunge(std::string_view set);
  // The message goes as a synchronising literal; `flags` ("(\Seen)") is sent as given, or
  // left out when empty. No internal date is sent.
  Result<StatusResponse> append(std::string_view mailbox, std::string_view flags,
                                std::string_view message);
  // The same with the message read from the open file `fd`, the whole file from its start,
  // piece by piece: it is never held whole. A `date` ("05-Mar-2024 14:07:09 +0100") is sent
  // as the message's internal date.
  Result<StatusResponse> append_file(std::string_view mailbox, std::string_view flags, int fd,
                                     std::string_view date = {});
  Result<StatusResponse> noop();
  Result<StatusResponse> logout();

  // IDLE: start (waits for the continuation), wait, then done (DONE and the completion).
  Status idle_start();
  // Ends at the first response other than an untagged OK or a continuation, or when
  // `quiet_limit` passes without one; ignored responses start the limit again.
  Result<IdleWake> idle_wait(std::chrono::milliseconds quiet_limit);
  Result<StatusResponse> idle_done();

  // Any command: sends it and reads up to its completion. A NO or BAD completion fails.
  Result<StatusResponse> run(const Arguments& command, const Claim& claim = {});
  // Commands sent one after the other without waiting for their answers (one write, one round
  // trip, unless a synchronising literal makes the pipeline wait), answered in order. `claims`
  // is empty or gives each command its claim. After a broken connection the rest fail. The
  // whole pipeline is held to the bounds of one command.
  std::vector<Result<StatusResponse>> run_pipelined(std::span<const Arguments> commands,
                                                    std::span<const Claim> claims = {});

  // Untagged data no command claimed, oldest first (empty when they are dropped).
  std::vector<Response> take_unsolicited();
  // How many untagged responses no command claimed (untagged OK statuses and capabilities
  // aside), kept or dropped, since the connection began: two counts tell whether the server
  // said something in between, IDLE's own start and end included.
  std::uint64_t unclaimed_count() const { return m_unclaimed; }

  // The highest UID that a FETCH or a UID SEARCH answered since the last SELECT or EXAMINE, 0
  // when none did: the server has told this selection of that message.
  std::uint32_t highest_uid_seen() const { return m_highest_uid; }

  // How many EXPUNGE responses the server sent since the connection began, claimed or not: two
  // counts tell whether a message went in between.
  std::uint64_t expunge_count() const { return m_expunges; }

  // While one lives, a FETCH response past a bound of one message's data (a small literal or
  // ReaderLimits::max_line, or what is left of CommandBounds::max_data short of a reserve) does
  // not end the command: it is read over, its bytes dropped as they come, and offered to the
  // command as a FetchData that is `cut`. Each costs the command a few bytes of its data, so
  // that a flood of them still ends it.
  class ReadOverLargeFetches {
   public:
    explicit ReadOverLargeFetches(Client& client) : m_client(client) { ++m_client.m_read_over; }
    ~ReadOverLargeFetches() { --m_client.m_read_over; }
    ReadOverLargeFetches(const ReadOverLargeFetches&) = delete;
    ReadOverLargeFetches& operator=(const ReadOverLargeFetches&) = delete;

   private:
    Client& m_client;
  };

  // Ends the connection from any thread; a command waiting on it fails at once.
  void shutdown();

  // False once the connection can no longer carry a command: a read or write failed, a
  // deadline passed, an answer could not be parsed or did not fit the commands in flight (in
  // the middle of a command or a pipeline, the stream's place in the conversation is lost),
  // the server said BYE, or shutdown() was called. Such a session is dropped, never reused.
  bool usable() const;

 private:
  class CommandScope;
  struct InFlight {
    std::string tag;
    Claim claim;
    std::optional<StatusResponse> done;
  };
  // A message to send after a command's last segment, as a synchronising literal.
  struct FileLiteral {
    int fd = -1;
    std::uint64_t size = 0;
  };

  // One response; none when `timeout` passed in silence. Inside a command, the command's
  // bounds hold as well.
  Result<std::optional<Response>> read_response(std::chrono::milliseconds timeout);
  Result<Response> read_response();
  // Starts the bounds of a command.
  void begin_command();
  Result<void> start(const Arguments& command, InFlight& command_state,
                     const FileLiteral* file = nullptr);
  // Waits for the server's go-ahead of a synchronising literal: false when it completed the
  // command instead.
  Result<bool> await_continuation(InFlight& command_state);
  Result<void> send_file(const FileLiteral& file);
  Result<void> finish(std::span<InFlight> commands);
  Result<StatusResponse> complete(const StatusResponse& done);
  void offer_untagged(Response& response, std::span<InFlight> commands);
  void note(const Response& response);
  Failure broken(Failure error);
  Result<MailboxInfo> open_mailbox(std::string_view verb, std::string_view mailbox);
  Result<std::vector<FetchData>> fetch_command(std::string_view verb, std::string_view set,
                                               std::string_view items, BodySink* sink = nullptr);
  // Whether a FETCH command's claim takes the updates the server sends on its own meanwhile
  // (flags changed elsewhere, with labels or a thread id), or leaves them unclaimed.
  enum class Updates { Leave, Take };
  // The claim of a FETCH command's answers, which go to `each`, with its updates as told.
  Claim fetch_claim(std::string_view items, const std::function<void(FetchData&)>& each,
                    Updates updates = Updates::Leave);
  // The connection's own failures name its owner and server.
  Failure stamped(Failure error) const;
  std::string next_tag();

  std::unique_ptr<Stream> m_stream;
  ClientOptions m_options;
  ResponseReader m_reader;
  std::vector<char> m_buffer;
  std::vector<std::string> m_capabilities;
  std::deque<std::pair<Response, std::size_t>> m_unsolicited;  // with its size on the wire
  std::size_t m_unsolicited_bytes = 0;
  std::size_t m_last_size = 0;  // wire size of the last response read
  std::uint64_t m_unclaimed = 0;
  // The running command's bounds; none between commands (IDLE waits by its own limits).
  std::optional<std::chrono::steady_clock::time_point> m_deadline;
  std::uint64_t m_command_data = 0;
  std::uint64_t m_body_credited = 0;  // body bytes the deadline has been moved for
  BodySink* m_sink = nullptr;         // the running command's, when it streams bodies
  std::optional<Failure> m_broken;
  std::atomic<bool> m_shut_down{false};
  std::optional<std::string> m_idle_tag;
  bool m_bye = false;
  std::uint32_t m_tag_counter = 0;
  std::uint32_t m_highest_uid = 0;  // highest_uid_seen()
  int m_read_over = 0;              // ReadOverLargeFetches alive
  // Responses the running command read over, and those it skipped as unreadable: logged once
  // at its end, with what the first was.
  struct PassedOver {
    std::uint64_t count = 0;
    std::string first;
  };
  PassedOver m_read_over_log;
  PassedOver m_skipped_log;
  std::uint64_t m_expunges = 0;  // expunge_count()
};

}  // namespace ovmail::imap
