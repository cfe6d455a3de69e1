#include "host/web/web_host.h"

#include <openssl/crypto.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <limits>
#include <list>
#include <optional>
#include <thread>
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "app/config/config.h"
#include "app/config/message_frame.h"
#include "app/dispatcher.h"
#include "core/guard.h"
#include "core/json.h"
#include "core/log.h"
#include "core/memory.h"

namespace ovmail::host {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Bodies are read only once the header passed every check, and only up to their route's cap:
// a command's arguments may carry a composed message with its inline images; a page event is a
// small notice.
constexpr std::size_t kIpcBodyLimit = 32 * 1024 * 1024;
constexpr std::size_t kEmitBodyLimit = 64 * 1024;
// A window's notice (opened, closed) says everything in its address.
constexpr std::size_t kWindowBodyLimit = 0;
// A window's label, its page's instance and a stream's name, as the page sends them.
constexpr std::size_t kWindowNameLimit = 256;
// The windows one stream carries: one browser's, which never opens this many.
constexpr std::size_t kWindowsPerStream = 1000;
// A request header, the request line included.
constexpr std::uint32_t kHeaderLimit = 16 * 1024;
// What one connection reads ahead of the parser; the header must fit in it.
constexpr std::size_t kReadBufferLimit = 64 * 1024;
// An event stream whose reader does not keep up holds at most this much; past it the oldest
// frames are dropped (never the newest one), as a page that reads again only needs what is
// current.
constexpr std::size_t kEventQueueFrames = 1024;
constexpr std::size_t kEventQueueBytes = 1024 * 1024;
// What all event streams hold together: past it the longest queues drop their oldest frames
// first, so that many pages that stopped reading cannot add up their bounds.
constexpr std::size_t kEventQueuesTotalBytes = 8 * 1024 * 1024;
// After an answer that ends its connection, what the client still sends is dropped up to this
// much while the host waits for the client to close.
constexpr std::size_t kLingerBytes = 1024 * 1024;
// Queued frames sent in one write.
constexpr std::size_t kEventWriteBytes = 64 * 1024;
// How long event streams must have stopped closing before their memory goes back.
constexpr std::chrono::seconds kReleaseDelay{1};
// The kernel's send buffer of an event stream, fixed: left to grow, it would hold megabytes for
// each page that stops reading, beside the queues' bound.
constexpr int kEventSendBuffer = 64 * 1024;
// A comment on an otherwise quiet event stream finds out a closed page.
constexpr std::chrono::seconds kKeepAlive{15};
// When the process has no descriptor left for a new connection and none can be freed, accepting
// waits this long before it tries again, instead of spinning on the failure.
constexpr std::chrono::milliseconds kAcceptPause{100};
// Open connections at most, and the descriptors left to everything else (accounts' sessions,
// files) when the limit comes from the process's descriptor limit.
constexpr std::size_t kMaxConnections = 1024;
constexpr std::size_t kMinConnections = 8;

std::string_view sv(beast::string_view s) { return {s.data(), s.size()}; }

bool same_secret(std::string_view given, std::string_view token) {
  return !token.empty() && given.size() == token.size() &&
         CRYPTO_memcmp(given.data(), token.data(), token.size()) == 0;
}

std::string query_value(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    if (pair.size() > key.size() && pair.substr(0, key.size()) == key && pair[key.size()] == '=') {
      return std::string(pair.substr(key.size() + 1));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return {};
}

// Half the descriptors the process may open, so that a flood of connections never takes the
// ones the accounts' sessions and the files need.
std::size_t connection_budget() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return kMaxConnections;
  }
  return std::clamp<std::size_t>(limit.rlim_cur / 2, kMinConnections, kMaxConnections);
}

}  // namespace

class Connection;

// One event as the streams send it, held once however many streams queue or write it. `live`
// counts the bytes of every frame that a queue or a write still holds: what all the streams
// hold together.
struct EventFrame {
  EventFrame(std::string bytes, std::shared_ptr<std::atomic<std::size_t>> counter)
      : text(std::move(bytes)), live(std::move(counter)) {
    *live += text.size();
  }
  ~EventFrame() { *live -= text.size(); }
  EventFrame(const EventFrame&) = delete;
  EventFrame& operator=(const EventFrame&) = delete;

  const std::string text;
  const std::shared_ptr<std::atomic<std::size_t>> live;
};
using SharedFrame = std::shared_ptr<const EventFrame>;

namespace {

// A frame's field ends at the line end: a name holding one could forge the frame's other
// fields. The host takes no such name from a page; this keeps it so.
bool one_line(std::string_view field) { return field.find_first_of("\r\n") == field.npos; }

// One frame for every stream it goes to: a thousand pages that stopped reading hold it once. An
// event for one window names it, for the stream that carries several windows' events, and one
// for a single page of that window names the page too.
SharedFrame event_frame(std::string_view event, const std::string* window_label,
                        const std::string* instance, const std::string& payload,
                        const std::shared_ptr<std::atomic<std::size_t>>& held) {
  std::string text = "event: " + std::string(event) + "\n";
  if (window_label) text += "window: " + *window_label + "\n";
  if (instance) text += "instance: " + *instance + "\n";
  text += "data: " + payload + "\n\n";
  return std::make_shared<const EventFrame>(std::move(text), held);
}

}  // namespace

// The page of a window, by its label and the instance that one loading of the page drew ("" for
// a client that only reads a stream).
struct WebHost::WindowEntry {
  std::string label;
  std::string instance;
  bool operator==(const WindowEntry&) const = default;
};

// The queue of one event stream, filled from any thread, emptied by the connection's writes.
struct WebHost::Subscriber {
  // The name the page gave the stream ("" takes no other window), and the windows whose events
  // it carries, the one it was opened for first; both under the host's subscribers mutex.
  std::string stream;
  std::vector<WindowEntry> windows;
  bool carries(std::string_view label) const {
    return std::any_of(windows.begin(), windows.end(),
                       [&](const WindowEntry& entry) { return entry.label == label; });
  }

  std::mutex mutex;
  std::deque<SharedFrame> frames;
  std::size_t bytes = 0;  // of this queue's frames, each counted whole
  bool wake_posted = false;
  bool dropped = false;        // logged once per stream
  std::function<void()> wake;  // asks the connection to write what is queued

  void push(const SharedFrame& frame) {
    bool post = false;
    {
      std::lock_guard lock(mutex);
      frames.push_back(frame);
      bytes += frame->text.size();
      while (frames.size() > 1 && (frames.size() > kEventQueueFrames || bytes > kEventQueueBytes)) {
        drop_oldest_locked();
      }
      post = !wake_posted;
      wake_posted = true;
    }
    if (post) wake();
  }

  // Drops the oldest frame unless it is the only one; answers whether one went.
  bool drop_oldest() {
    std::lock_guard lock(mutex);
    if (frames.size() < 2) return false;
    drop_oldest_locked();
    return true;
  }

  std::size_t queued_bytes() {
    std::lock_guard lock(mutex);
    return frames.size() < 2 ? 0 : bytes;
  }

  // Whatever is still queued when the stream goes.
  void clear() {
    std::lock_guard lock(mutex);
    bytes = 0;
    frames.clear();
  }

  // The queued frames, up to one write's worth (or one larger frame); none when none are queued.
  std::vector<SharedFrame> take() {
    std::lock_guard lock(mutex);
    std::vector<SharedFrame> out;
    std::size_t size = 0;
    while (!frames.empty() &&
           (out.empty() || size + frames.front()->text.size() <= kEventWriteBytes)) {
      size += frames.front()->text.size();
      bytes -= frames.front()->text.size();
      out.push_back(std::move(frames.front()));
      frames.pop_front();
    }
    if (out.empty()) wake_posted = false;
    return out;
  }

 private:
  void drop_oldest_locked() {
    bytes -= frames.front()->text.size();
    frames.pop_front();
    if (!dropped)
      log_warning("web host: an event stream does not keep up; its oldest events are dropped");
    dropped = true;
  }
};

struct WebHost::Impl {
  explicit Impl(WebHostLimits limits) : limits(limits) {
    if (this->limits.max_connections == 0) this->limits.max_connections = connection_budget();
  }
  WebHostLimits limits;
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  // The origin of the message frames: a port of its own that serves their document only.
  tcp::acceptor frame_acceptor{io};
  asio::steady_timer accept_pause{io};
  std::uint16_t port = 0;
  std::uint16_t frame_port = 0;
  app::App* app = nullptr;
  // Every open connection; touched on the I/O thread only.
  std::list<std::weak_ptr<Connection>> connections;
  // The bytes of the event frames that the streams' queues and writes hold together.
  std::shared_ptr<std::atomic<std::size_t>> frame_bytes =
      std::make_shared<std::atomic<std::size_t>>(0);
  // Gives the memory of closed event streams back to the system, once they stop closing.
  asio::steady_timer release_timer{io};
  bool release_due = false;
  // The windows of closed streams, until another stream takes them or their time is up; under
  // the host's subscribers mutex.
  struct Handover {
    WebHost::WindowEntry entry;
    Clock::time_point until;
  };
  std::vector<Handover> handovers;
  asio::steady_timer handover_timer{io};
};

// One client connection. Everything here runs on the I/O thread, except the command's reply,
// which hands its answer over to that thread.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  enum class State { Idle, Reading, Busy, Streaming, Lingering, Closed };

  Connection(WebHost& host, tcp::socket socket, bool frames)
      : m_host(host), m_stream(std::move(socket)), m_frame_origin(frames) {}

  void start() { read_header(); }
  State state() const { return m_state; }
  Clock::time_point since() const { return m_since; }

  void close() {
    if (m_state == State::Closed) return;
    m_state = State::Closed;
    if (m_keep_alive_timer) m_keep_alive_timer->cancel();
    if (m_subscriber) {
      m_host.stream_ended(*m_subscriber);
      m_subscriber->clear();
      release_memory_soon();
    }
    beast::error_code ec;
    m_stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    m_stream.close();
  }

 private:
  using Request = http::request<http::string_body>;
  using Response = http::response<http::string_body>;

  WebHostLimits& limits() { return m_host.m_impl->limits; }

  // The allocator keeps what streams freed; once they stop closing for a moment, it goes back
  // to the system. On the I/O thread.
  void release_memory_soon() {
    WebHost::Impl& impl = *m_host.m_impl;
    if (std::exchange(impl.release_due, true)) return;
    impl.release_timer.expires_after(kReleaseDelay);
    impl.release_timer.async_wait([&impl](beast::error_code ec) {
      impl.release_due = false;
      if (!ec) release_free_memory();
    });
  }

  void read_header() {
    m_state = State::Idle;
    m_since = Clock::now();
    m_parser.emplace();
    m_parser->header_limit(kHeaderLimit);
    // The announced length is judged by the route once the header is in, not by the parser.
    m_parser->body_limit(std::numeric_limits<std::uint64_t>::max());
    m_stream.expires_after(limits().idle);
    http::async_read_header(
        m_stream, m_buffer, *m_parser,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_header(ec); });
  }

  // Host, Origin, token and route are decided from the header alone; a body is read only for a
  // request that passed them, and only up to its route's cap.
  void on_header(beast::error_code ec) {
    if (ec) return close();
    m_state = State::Reading;
    const auto& request = m_parser->get();
    m_version = request.version();
    std::string_view p = path(request);
    if (m_frame_origin) return serve_frame_file(request, p);
    if (!allowed(request)) return refuse(http::status::forbidden, "\"Forbidden\"");
    if (p == "/events") {
      if (request.method() == http::verb::get &&
          same_secret(query_value(query(request), "token"), m_host.m_token)) {
        return stream_events();
      }
      return refuse(http::status::forbidden, "\"Forbidden\"");
    }
    if (p.starts_with("/ipc/") || p.starts_with("/emit/") || p == "/window/open" ||
        p == "/window/closed") {
      if (request.method() != http::verb::post) {
        return refuse(http::status::method_not_allowed, "\"POST only\"");
      }
      if (!same_secret(sv(request["X-Ovmail-Token"]), m_host.m_token)) {
        return refuse(http::status::forbidden, "\"Forbidden\"");
      }
      std::size_t cap = p.starts_with("/ipc/")    ? kIpcBodyLimit
                        : p.starts_with("/emit/") ? kEmitBodyLimit
                                                  : kWindowBodyLimit;
      auto length = m_parser->content_length();
      if (length && *length > cap)
        return refuse(http::status::payload_too_large, "\"Body too large\"");
      m_parser->body_limit(cap);
      m_stream.expires_after(limits().body);
      http::async_read(
          m_stream, m_buffer, *m_parser,
          [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_body(ec); });
      return;
    }
    if (request.method() != http::verb::get && request.method() != http::verb::head) {
      return refuse(http::status::method_not_allowed, "\"GET only\"");
    }
    // The page's files take no body; one that comes anyway is not read, and the connection
    // closes after the answer.
    bool bodyless = m_parser->is_done();
    std::string file = p == "/" ? "/index.html" : std::string(p);
    auto bytes = app::embedded_file(file);
    if (bytes && file == "/index.html") {
      bytes = app::with_frame_origin(
          std::move(*bytes), "http://127.0.0.1:" + std::to_string(m_host.m_impl->frame_port));
    }
    Response response =
        bytes ? reply(http::status::ok, std::move(*bytes), app::content_type_for(file))
              : reply(http::status::not_found, "Not found", "text/plain");
    send(std::move(response), bodyless && request.keep_alive(),
         request.method() == http::verb::head);
  }

  // The frame origin: the frame document under its policy, and the scripts it loads; no token,
  // no command, no event.
  void serve_frame_file(const Request& request, std::string_view p) {
    const std::string host = "127.0.0.1:" + std::to_string(m_host.m_impl->frame_port);
    if (sv(request[http::field::host]) != host) {
      return refuse(http::status::forbidden, "\"Forbidden\"");
    }
    if (request.method() != http::verb::get && request.method() != http::verb::head) {
      return refuse(http::status::method_not_allowed, "\"GET only\"");
    }
    auto bytes = app::frame_origin_file(p);
    if (!bytes) return refuse(http::status::not_found, "\"Not found\"");
    Response response = reply(http::status::ok, std::move(*bytes), app::content_type_for(p));
    if (const std::string policy = app::frame_document_policy(); !policy.empty()) {
      response.set("Content-Security-Policy", policy);
    }
    send(std::move(response), m_parser->is_done() && request.keep_alive(),
         request.method() == http::verb::head);
  }

  void on_body(beast::error_code ec) {
    if (ec == http::error::body_limit)
      return refuse(http::status::payload_too_large, "\"Body too large\"");
    if (ec) return close();
    m_request = m_parser->release();
    std::string_view p = path(m_request);
    if (p.starts_with("/ipc/")) return invoke(p.substr(5));
    if (p.starts_with("/window/")) return send(window_notice(p.substr(8)), m_request.keep_alive());
    send(emit(p.substr(6)), m_request.keep_alive());
  }

  // An answer after which the connection closes: whatever the client still sends is never read.
  void refuse(http::status status, std::string body) {
    send(reply(status, std::move(body)), false);
  }

  static std::string_view path(const Request& request) {
    std::string_view target = sv(request.target());
    return target.substr(0, target.find('?'));
  }
  static std::string_view query(const Request& request) {
    std::string_view target = sv(request.target());
    auto mark = target.find('?');
    return mark == std::string_view::npos ? std::string_view() : target.substr(mark + 1);
  }

  // The Host header must name this server, and a page calling it must come from it.
  bool allowed(const Request& request) const {
    const std::string port = std::to_string(m_host.m_impl->port);
    std::string_view host_header = sv(request[http::field::host]);
    if (host_header != "127.0.0.1:" + port && host_header != "localhost:" + port) return false;
    auto origin = request.find(http::field::origin);
    if (origin == request.end()) return true;
    std::string_view value = sv(origin->value());
    return value == "http://127.0.0.1:" + port || value == "http://localhost:" + port;
  }

  Response reply(http::status status, std::string body,
                 std::string_view type = "application/json") const {
    Response response{status, m_version};
    response.set(http::field::content_type, beast::string_view(type.data(), type.size()));
    response.set(http::field::cache_control, "no-store");
    response.set("X-Content-Type-Options", "nosniff");
    response.body() = std::move(body);
    return response;
  }

  // A HEAD answer says the length of the body a GET would get, and sends none.
  void send(Response response, bool keep_alive, bool head = false) {
    if (m_state == State::Closed) return;
    m_state = State::Busy;
    m_response = std::move(response);
    m_response.keep_alive(keep_alive);
    m_response.prepare_payload();
    if (head) m_response.body().clear();
    m_stream.expires_after(limits().write);
    http::async_write(m_stream, m_response,
                      [self = shared_from_this()](beast::error_code ec, std::size_t) {
                        if (ec) return self->close();
                        if (!self->m_response.keep_alive()) return self->linger();
                        self->read_header();
                      });
  }

  // Closing a socket that still holds unread bytes resets the connection, and a client still
  // sending its body would then lose the answer it had not read yet. So the host only stops
  // sending, and drops what comes until the client closes, within the idle limit and
  // kLingerBytes.
  void linger() {
    m_state = State::Lingering;
    m_since = Clock::now();
    m_lingered = 0;
    beast::error_code ec;
    m_stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return close();
    m_stream.expires_after(limits().idle);
    drain();
  }

  void drain() {
    m_stream.async_read_some(
        asio::buffer(m_discard), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
          self->m_lingered += n;
          if (ec || self->m_state != State::Lingering || self->m_lingered > kLingerBytes) {
            return self->close();
          }
          self->drain();
        });
  }

  void invoke(std::string_view command) {
    m_state = State::Busy;
    // A command may take as long as its account needs; the deadlines are its own.
    m_stream.expires_never();
    app::Call call;
    call.command = std::string(command);
    call.args_json = m_request.body().empty() ? "{}" : std::move(m_request.body());
    call.bytes_payload =
        sv(m_request[http::field::content_type]).starts_with("application/octet-stream");
    call.window = query_value(query(m_request), "window");
    call.instance = query_value(query(m_request), "instance");
    auto executor = m_stream.get_executor();
    call.reply = [self = shared_from_this(), executor](bool ok, std::string json) {
      asio::post(executor, [self, ok, json = std::move(json)]() mutable {
        self->send(self->reply(ok ? http::status::ok : http::status::bad_request, std::move(json)),
                   self->m_request.keep_alive());
      });
    };
    app::App& app = *m_host.m_impl->app;
    m_host.post_to_main(
        [&app, call = std::move(call), self = shared_from_this(), executor]() mutable {
          std::string name = call.command;
          if (!app::dispatch(app, std::move(call))) {
            asio::post(executor, [self, name] {
              self->send(self->reply(http::status::not_found,
                                     dump_json(Json("Command " + name + " not found"))),
                         self->m_request.keep_alive());
            });
          }
        });
  }

  Response emit(std::string_view event) {
    if (!platform::valid_event_name(event))
      return reply(http::status::bad_request, "\"invalid event name\"");
    auto payload = parse_json(m_request.body().empty() ? "null" : m_request.body());
    if (!payload) return reply(http::status::bad_request, "\"invalid JSON payload\"");
    m_host.emit(event, dump_json(*payload));
    return reply(http::status::ok, "null");
  }

  // A page's notice: its window opened on a stream ("open"), or went ("closed").
  Response window_notice(std::string_view what) {
    const std::string_view q = query(m_request);
    WebHost::WindowEntry entry{query_value(q, "window"), query_value(q, "instance")};
    if (!window_name(entry.label) || !window_name(entry.instance))
      return reply(http::status::bad_request, "\"invalid window\"");
    if (what == "closed") {
      m_host.window_gone(entry);
      return reply(http::status::ok, "null");
    }
    const std::string stream = query_value(q, "stream");
    if (!window_name(stream) || !m_host.open_window(stream, std::move(entry)))
      return reply(http::status::not_found, "\"unknown stream\"");
    return reply(http::status::ok, "null");
  }

  static bool window_name(std::string_view name) {
    return !name.empty() && name.size() <= kWindowNameLimit &&
           std::none_of(name.begin(), name.end(),
                        [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
  }

  void stream_events() {
    m_state = State::Streaming;
    m_subscriber = std::make_shared<WebHost::Subscriber>();
    const std::string_view q = query(m_parser->get());
    m_subscriber->stream = query_value(q, "stream");
    if (std::string label = query_value(q, "window"); !label.empty())
      m_subscriber->windows.push_back({std::move(label), query_value(q, "instance")});
    std::weak_ptr<Connection> weak = weak_from_this();
    auto executor = m_stream.get_executor();
    m_subscriber->wake = [weak, executor] {
      asio::post(executor, [weak] {
        if (auto self = weak.lock()) self->write_events();
      });
    };
    {
      std::lock_guard lock(m_host.m_subscribers_mutex);
      m_host.m_subscribers.push_back(m_subscriber);
    }
    m_keep_alive_timer.emplace(m_stream.get_executor());
    beast::error_code ignored;
    m_stream.socket().set_option(asio::socket_base::send_buffer_size(kEventSendBuffer), ignored);
    // Nothing more is expected from the page; a read finds out when it goes away.
    m_stream.expires_never();
    m_stream.async_read_some(asio::buffer(m_discard),
                             [self = shared_from_this()](beast::error_code ec, std::size_t) {
                               self->on_stream_read(ec);
                             });
    write_text(
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
        "Connection: close\r\n\r\n: connected\n\n");
  }

  void on_stream_read(beast::error_code ec) {
    if (ec || m_state == State::Closed) return close();
    m_stream.async_read_some(asio::buffer(m_discard),
                             [self = shared_from_this()](beast::error_code ec, std::size_t) {
                               self->on_stream_read(ec);
                             });
  }

  void write_events() {
    if (m_state != State::Streaming || m_writing) return;
    std::vector<SharedFrame> frames = m_subscriber->take();
    if (!frames.empty()) return write_frames(std::move(frames));
    m_keep_alive_timer->expires_after(kKeepAlive);
    m_keep_alive_timer->async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || self->m_writing || self->m_state != State::Streaming) return;
      self->write_text(": keep-alive\n\n");
    });
  }

  void write_text(std::string text) {
    write_frames({std::make_shared<const EventFrame>(std::move(text), m_host.m_impl->frame_bytes)});
  }

  // The frames are written from where the queues held them, without a copy.
  void write_frames(std::vector<SharedFrame> frames) {
    m_writing = true;
    m_keep_alive_timer->cancel();
    m_sending = std::move(frames);
    m_buffers.clear();
    for (const SharedFrame& frame : m_sending) m_buffers.push_back(asio::buffer(frame->text));
    m_stream.expires_after(limits().write);
    asio::async_write(m_stream, m_buffers,
                      [self = shared_from_this()](beast::error_code ec, std::size_t) {
                        self->m_writing = false;
                        self->m_sending.clear();
                        if (ec) return self->close();
                        self->m_stream.expires_never();
                        self->write_events();
                      });
  }

  WebHost& m_host;
  beast::tcp_stream m_stream;
  beast::flat_buffer m_buffer{kReadBufferLimit};
  std::optional<http::request_parser<http::string_body>> m_parser;
  Request m_request;
  Response m_response;
  State m_state = State::Idle;
  Clock::time_point m_since = Clock::now();
  std::shared_ptr<WebHost::Subscriber> m_subscriber;
  std::optional<asio::steady_timer> m_keep_alive_timer;
  // The frames of the write under way, and where they lie.
  std::vector<SharedFrame> m_sending;
  std::vector<asio::const_buffer> m_buffers;
  // A connection to the message frames' origin, which serves their document only.
  const bool m_frame_origin;
  bool m_writing = false;
  std::size_t m_lingered = 0;
  unsigned m_version = 11;
  char m_discard[4096];
};

namespace {

// The connection that can go with the least loss, if any: one already answered and waiting for
// its client to close, else the one waiting longest for a request.
std::shared_ptr<Connection> expendable(std::list<std::weak_ptr<Connection>>& connections) {
  using State = Connection::State;
  std::shared_ptr<Connection> oldest;
  auto rank = [](State state) {
    return state == State::Lingering ? 0 : state == State::Idle ? 1 : 2;
  };
  for (auto it = connections.begin(); it != connections.end();) {
    auto connection = it->lock();
    if (!connection || connection->state() == State::Closed) {
      it = connections.erase(it);
      continue;
    }
    const int r = rank(connection->state());
    if (r < 2 && (!oldest || r < rank(oldest->state()) ||
                  (r == rank(oldest->state()) && connection->since() < oldest->since()))) {
      oldest = connection;
    }
    ++it;
  }
  return oldest;
}

std::size_t open_connections(std::list<std::weak_ptr<Connection>>& connections) {
  std::erase_if(connections, [](const auto& weak) {
    auto connection = weak.lock();
    return !connection || connection->state() == Connection::State::Closed;
  });
  return connections.size();
}

bool out_of_descriptors(const beast::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec.value() == ENFILE;
}

}  // namespace

WebHost::WebHost(std::string token, WebHostLimits limits)
    : m_token(std::move(token)), m_impl(std::make_unique<Impl>(limits)) {}

WebHost::~WebHost() = default;

void WebHost::post_to_main(std::function<void()> task) { m_loop.post(std::move(task)); }

void WebHost::publish(const std::string* window_label, std::string_view event,
                      const std::string& payload) {
  if (window_label && !one_line(*window_label)) return;
  const auto frame = event_frame(event, window_label, nullptr, payload, m_impl->frame_bytes);
  std::lock_guard lock(m_subscribers_mutex);
  for (auto& subscriber : m_subscribers) {
    if (window_label && !subscriber->carries(*window_label)) continue;
    subscriber->push(frame);
  }
  trim_queues_locked();
}

void WebHost::trim_queues_locked() {
  // Over the total, the longest queues give up their oldest frames first, round after round
  // (a frame goes once no queue holds it): a page that keeps reading holds little and keeps it.
  const std::atomic<std::size_t>& held = *m_impl->frame_bytes;
  if (held <= kEventQueuesTotalBytes) return;
  std::vector<std::pair<std::size_t, Subscriber*>> queues;
  for (auto& subscriber : m_subscribers) {
    if (std::size_t queued = subscriber->queued_bytes())
      queues.emplace_back(queued, subscriber.get());
  }
  std::sort(queues.begin(), queues.end(), std::greater<>());
  for (bool dropped = true; dropped && held > kEventQueuesTotalBytes;) {
    dropped = false;
    for (auto& [queued, subscriber] : queues) {
      if (held <= kEventQueuesTotalBytes) break;
      dropped = subscriber->drop_oldest() || dropped;
    }
  }
}

void WebHost::emit(std::string_view event, std::string payload_json) {
  publish(nullptr, event, payload_json);
}

void WebHost::emit_to(std::string_view window_label, std::string_view event,
                      std::string payload_json) {
  std::string label(window_label);
  publish(&label, event, payload_json);
}

bool WebHost::window_exists(std::string_view label) {
  std::lock_guard lock(m_subscribers_mutex);
  return window_shown_locked(label);
}

std::vector<std::string> WebHost::window_labels() {
  std::lock_guard lock(m_subscribers_mutex);
  std::vector<std::string> labels;
  for (const auto& subscriber : m_subscribers) {
    for (const WindowEntry& entry : subscriber->windows) labels.push_back(entry.label);
  }
  return labels;
}

bool WebHost::window_shown_locked(std::string_view label) const {
  return std::any_of(m_subscribers.begin(), m_subscribers.end(),
                     [&](const auto& subscriber) { return subscriber->carries(label); }) ||
         std::any_of(m_impl->handovers.begin(), m_impl->handovers.end(),
                     [&](const Impl::Handover& held) { return held.entry.label == label; });
}

std::pair<WebHost::Subscriber*, WebHost::WindowEntry> WebHost::operated_page_locked(
    const platform::Caller& caller) const {
  const WindowEntry own{std::string(caller.label), std::string(caller.instance)};
  std::pair<Subscriber*, WindowEntry> other{nullptr, {}};
  for (auto it = m_subscribers.rbegin(); it != m_subscribers.rend(); ++it) {
    const std::vector<WindowEntry>& windows = (*it)->windows;
    if (!own.instance.empty() && std::find(windows.begin(), windows.end(), own) != windows.end())
      return {it->get(), own};
    if (other.first) continue;
    auto last = std::find_if(windows.rbegin(), windows.rend(),
                             [&](const WindowEntry& entry) { return entry.label == own.label; });
    if (last != windows.rend()) other = {it->get(), *last};
  }
  // The caller's page waits for its next stream: a page of its label elsewhere may be in
  // another browser.
  const auto& held = m_impl->handovers;
  if (!own.instance.empty() && std::any_of(held.begin(), held.end(), [&](const Impl::Handover& h) {
        return h.entry == own;
      })) {
    return {nullptr, {}};
  }
  return other;
}

bool WebHost::open_window(std::string_view stream, WindowEntry entry) {
  std::lock_guard lock(m_subscribers_mutex);
  auto found = std::find_if(m_subscribers.rbegin(), m_subscribers.rend(),
                            [&](const auto& subscriber) { return subscriber->stream == stream; });
  if (found == m_subscribers.rend()) return false;
  std::erase_if(m_impl->handovers, [&](const Impl::Handover& held) { return held.entry == entry; });
  for (auto& subscriber : m_subscribers) {
    if (subscriber != *found) std::erase(subscriber->windows, entry);
  }
  auto& windows = (*found)->windows;
  if (std::find(windows.begin(), windows.end(), entry) != windows.end()) return true;
  if (windows.size() >= kWindowsPerStream) return false;
  windows.push_back(std::move(entry));
  return true;
}

void WebHost::window_gone(const WindowEntry& entry) {
  bool closed = false;
  {
    std::lock_guard lock(m_subscribers_mutex);
    std::size_t removed = std::erase_if(
        m_impl->handovers, [&](const Impl::Handover& held) { return held.entry == entry; });
    for (auto& subscriber : m_subscribers) removed += std::erase(subscriber->windows, entry);
    closed = removed > 0 && !window_shown_locked(entry.label);
  }
  // The window's last page is gone: what it asked for stops.
  if (closed && m_impl->app) m_impl->app->window_closed(entry.label);
}

// A page's windows wait for the stream that another window of their browser opens; a client
// that only read the stream is gone with it.
void WebHost::stream_ended(Subscriber& subscriber) {
  std::vector<std::string> closed;
  bool waiting = false;
  {
    std::lock_guard lock(m_subscribers_mutex);
    std::erase_if(m_subscribers, [&](const auto& other) { return other.get() == &subscriber; });
    const Clock::time_point until = Clock::now() + m_impl->limits.handover;
    for (WindowEntry& entry : std::exchange(subscriber.windows, {})) {
      if (!entry.instance.empty()) {
        m_impl->handovers.push_back({std::move(entry), until});
        waiting = true;
      } else if (!window_shown_locked(entry.label)) {
        closed.push_back(std::move(entry.label));
      }
    }
  }
  if (waiting) expire_handovers();
  for (const std::string& label : closed) {
    if (m_impl->app) m_impl->app->window_closed(label);
  }
}

// Closes the windows whose handover ran out, and waits for the next one; on the I/O thread.
void WebHost::expire_handovers() {
  std::vector<std::string> closed;
  std::optional<Clock::time_point> next;
  {
    std::lock_guard lock(m_subscribers_mutex);
    const Clock::time_point now = Clock::now();
    auto& held = m_impl->handovers;
    for (auto it = held.begin(); it != held.end();) {
      if (it->until > now) {
        next = next ? std::min(*next, it->until) : it->until;
        ++it;
        continue;
      }
      std::string label = std::move(it->entry.label);
      it = held.erase(it);
      if (!window_shown_locked(label)) closed.push_back(std::move(label));
    }
  }
  for (const std::string& label : closed) {
    if (m_impl->app) m_impl->app->window_closed(label);
  }
  if (!next) return;
  m_impl->handover_timer.expires_at(*next);
  m_impl->handover_timer.async_wait([this](beast::error_code ec) {
    if (!ec) expire_handovers();
  });
}

// One page opens the window, beside the page that asked: every page of that label opening it
// made one window per page, and one in each browser.
void WebHost::create_window(const platform::WindowSpec& spec, const platform::Caller& opener) {
  Json open = Json::object();
  open["label"] = spec.label;
  open["url"] = spec.url;
  open["title"] = spec.title;
  open["width"] = spec.width;
  open["height"] = spec.height;
  open["minWidth"] = spec.min_width;
  open["minHeight"] = spec.min_height;
  std::lock_guard lock(m_subscribers_mutex);
  auto [stream, page] = operated_page_locked(opener);
  if (!stream || !one_line(page.label) || !one_line(page.instance)) return;
  stream->push(event_frame("open-window", &page.label,
                           page.instance.empty() ? nullptr : &page.instance, dump_json(open),
                           m_impl->frame_bytes));
  trim_queues_locked();
}

void WebHost::print_window(std::string_view) {
  throw Error("Impression impossible depuis le navigateur : utilisez celle du navigateur");
}

void WebHost::open_with_system(std::string_view) {
  throw Error("Ouverture par le système impossible depuis le navigateur");
}

std::uint16_t WebHost::listen(std::uint16_t port) {
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
  m_impl->acceptor.open(endpoint.protocol());
  m_impl->acceptor.set_option(asio::socket_base::reuse_address(true));
  m_impl->acceptor.bind(endpoint);
  m_impl->acceptor.listen();
  m_impl->port = m_impl->acceptor.local_endpoint().port();
  tcp::endpoint frames(asio::ip::make_address("127.0.0.1"), 0);
  m_impl->frame_acceptor.open(frames.protocol());
  m_impl->frame_acceptor.bind(frames);
  m_impl->frame_acceptor.listen();
  m_impl->frame_port = m_impl->frame_acceptor.local_endpoint().port();
  return m_impl->port;
}

// Accepts for ever on the I/O thread. At the connection limit, or out of descriptors, an
// expendable connection makes room; when there is none, a new connection is closed at once, or
// accepting pauses for a moment when not even that is possible: it never spins.
void WebHost::accept_next(bool frames) {
  Impl& impl = *m_impl;
  tcp::acceptor& acceptor = frames ? impl.frame_acceptor : impl.acceptor;
  acceptor.async_accept([this, &impl, &acceptor, frames](beast::error_code ec, tcp::socket socket) {
    if (!acceptor.is_open()) return;
    if (ec) {
      if (!out_of_descriptors(ec)) return accept_next(frames);
      if (auto idle = expendable(impl.connections)) {
        idle->close();
        return accept_next(frames);
      }
      log_warning("web host: no descriptor left for a new connection");
      impl.accept_pause.expires_after(kAcceptPause);
      impl.accept_pause.async_wait([this, frames](beast::error_code wait) {
        if (!wait) accept_next(frames);
      });
      return;
    }
    if (open_connections(impl.connections) >= impl.limits.max_connections) {
      auto idle = expendable(impl.connections);
      if (!idle) {
        beast::error_code ignored;
        socket.close(ignored);
        return accept_next(frames);
      }
      idle->close();
    }
    auto connection = std::make_shared<Connection>(*this, std::move(socket), frames);
    impl.connections.push_back(connection);
    connection->start();
    accept_next(frames);
  });
}

int WebHost::run(app::App& app) {
  m_impl->app = &app;
  accept_next(false);
  accept_next(true);
  std::thread io([this] {
    // A handler that throws loses its connection, never the others.
    while (!m_impl->io.stopped()) guarded("web host connection", [this] { m_impl->io.run(); });
  });
  int code = m_loop.run();
  // Stop accepting, end every connection, then let the I/O thread go.
  asio::post(m_impl->io, [this] {
    beast::error_code ec;
    m_impl->acceptor.close(ec);
    m_impl->frame_acceptor.close(ec);
    m_impl->accept_pause.cancel();
    for (auto& weak : m_impl->connections) {
      if (auto connection = weak.lock()) connection->close();
    }
    m_impl->io.stop();
  });
  io.join();
  return code;
}

}  // namespace ovmail::host
