#include "host/web/web_host.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <thread>
#include <utility>

#include <sys/socket.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <openssl/crypto.h>

#include "app/config/config.h"
#include "app/dispatcher.h"
#include "core/json.h"

namespace ovmail::host {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct WebHost::Subscriber {
  std::string window;
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::string> frames;
};

struct WebHost::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  app::App* app = nullptr;
};

namespace {

constexpr std::size_t kBodyLimit = 16 * 1024 * 1024;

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

}  // namespace

// One client connection, served on a thread of its own.
struct Connection {
  WebHost& host;
  tcp::socket socket;

  using Request = http::request<http::string_body>;
  using Response = http::response<http::string_body>;

  void serve() {
    beast::flat_buffer buffer;
    beast::error_code ec;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(kBodyLimit);
      http::read(socket, buffer, parser, ec);
      if (ec) return;
      Request request = parser.release();
      if (sv(request.target()).starts_with("/events")) {
        if (allowed(request) && same_secret(query_value(query(request), "token"), host.m_token)) {
          stream_events(request);
          return;
        }
      }
      Response response = answer(request);
      response.keep_alive(request.keep_alive());
      response.prepare_payload();
      http::write(socket, response, ec);
      if (ec || !response.keep_alive()) return;
    }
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
    const std::string port = std::to_string(host.m_impl->port);
    std::string_view host_header = sv(request[http::field::host]);
    if (host_header != "127.0.0.1:" + port && host_header != "localhost:" + port) return false;
    auto origin = request.find(http::field::origin);
    if (origin == request.end()) return true;
    std::string_view value = sv(origin->value());
    return value == "http://127.0.0.1:" + port || value == "http://localhost:" + port;
  }

  static Response reply(const Request& request, http::status status, std::string body,
                        std::string_view type = "application/json") {
    Response response{status, request.version()};
    response.set(http::field::content_type, beast::string_view(type.data(), type.size()));
    response.set(http::field::cache_control, "no-store");
    response.set("X-Content-Type-Options", "nosniff");
    response.body() = std::move(body);
    return response;
  }

  Response answer(const Request& request) {
    if (!allowed(request)) return reply(request, http::status::forbidden, "\"Forbidden\"");
    std::string_view p = path(request);
    if (p == "/events") return reply(request, http::status::forbidden, "\"Forbidden\"");
    if (p.starts_with("/ipc/") || p.starts_with("/emit/")) {
      if (request.method() != http::verb::post) {
        return reply(request, http::status::method_not_allowed, "\"POST only\"");
      }
      if (!same_secret(sv(request["X-Ovmail-Token"]), host.m_token)) {
        return reply(request, http::status::forbidden, "\"Forbidden\"");
      }
      return p.starts_with("/ipc/") ? invoke(request, p.substr(5)) : emit(request, p.substr(6));
    }
    if (request.method() != http::verb::get && request.method() != http::verb::head) {
      return reply(request, http::status::method_not_allowed, "\"GET only\"");
    }
    std::string file = p == "/" ? "/index.html" : std::string(p);
    auto bytes = app::embedded_file(file);
    if (!bytes) return reply(request, http::status::not_found, "Not found", "text/plain");
    Response response = reply(request, http::status::ok, std::move(*bytes),
                              app::content_type_for(file));
    return response;
  }

  Response invoke(const Request& request, std::string_view command) {
    auto answered = std::make_shared<std::promise<std::pair<bool, std::string>>>();
    auto future = answered->get_future();
    app::Call call;
    call.command = std::string(command);
    call.args_json = request.body().empty() ? "{}" : request.body();
    call.bytes_payload = sv(request[http::field::content_type]).starts_with("application/octet-stream");
    call.window = query_value(query(request), "window");
    call.reply = [answered](bool ok, std::string json) {
      answered->set_value({ok, std::move(json)});
    };
    auto not_found = std::make_shared<bool>(false);
    app::App& app = *host.m_impl->app;
    host.post_to_main([&app, call = std::move(call), answered, not_found]() mutable {
      std::string name = call.command;
      if (!app::dispatch(app, std::move(call))) {
        *not_found = true;
        answered->set_value({false, dump_json(Json("Command " + name + " not found"))});
      }
    });
    auto [ok, json] = future.get();
    if (ok) return reply(request, http::status::ok, std::move(json));
    return reply(request, *not_found ? http::status::not_found : http::status::bad_request,
                 std::move(json));
  }

  Response emit(const Request& request, std::string_view event) {
    if (!platform::valid_event_name(event)) {
      return reply(request, http::status::bad_request, "\"invalid event name\"");
    }
    auto payload = parse_json(request.body().empty() ? "null" : request.body());
    if (!payload) return reply(request, http::status::bad_request, "\"invalid JSON payload\"");
    host.emit(event, dump_json(*payload));
    return reply(request, http::status::ok, "null");
  }

  void stream_events(const Request& request) {
    auto subscriber = std::make_shared<WebHost::Subscriber>();
    subscriber->window = query_value(query(request), "window");
    {
      std::lock_guard lock(host.m_subscribers_mutex);
      host.m_subscribers.push_back(subscriber);
    }
    std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
        "Connection: close\r\n\r\n: connected\n\n";
    beast::error_code ec;
    asio::write(socket, asio::buffer(head), ec);
    while (!ec) {
      std::string frame;
      {
        std::unique_lock lock(subscriber->mutex);
        // A comment now and then finds out a closed page.
        if (subscriber->wake.wait_for(lock, std::chrono::seconds(15),
                                      [&] { return !subscriber->frames.empty(); })) {
          frame = std::move(subscriber->frames.front());
          subscriber->frames.pop_front();
        } else {
          frame = ": keep-alive\n\n";
        }
      }
      asio::write(socket, asio::buffer(frame), ec);
    }
    std::lock_guard lock(host.m_subscribers_mutex);
    std::erase(host.m_subscribers, subscriber);
  }
};

WebHost::WebHost(std::string token) : m_token(std::move(token)), m_impl(std::make_unique<Impl>()) {}

WebHost::~WebHost() = default;

void WebHost::post_to_main(std::function<void()> task) { m_loop.post(std::move(task)); }

void WebHost::publish(const std::string* window_label, std::string_view event,
                      const std::string& payload) {
  std::string frame = "event: " + std::string(event) + "\ndata: " + payload + "\n\n";
  std::lock_guard lock(m_subscribers_mutex);
  for (auto& subscriber : m_subscribers) {
    if (window_label && subscriber->window != *window_label) continue;
    {
      std::lock_guard inner(subscriber->mutex);
      subscriber->frames.push_back(frame);
    }
    subscriber->wake.notify_one();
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
  return std::any_of(m_subscribers.begin(), m_subscribers.end(),
                     [&](const auto& subscriber) { return subscriber->window == label; });
}

void WebHost::create_window(const platform::WindowSpec& spec, std::string_view opener) {
  Json open = Json::object();
  open["label"] = spec.label;
  open["url"] = spec.url;
  open["title"] = spec.title;
  open["width"] = spec.width;
  open["height"] = spec.height;
  open["minWidth"] = spec.min_width;
  open["minHeight"] = spec.min_height;
  emit_to(opener, "open-window", dump_json(open));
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
  return m_impl->port;
}

int WebHost::run(app::App& app) {
  m_impl->app = &app;
  std::thread acceptor([this] {
    for (;;) {
      beast::error_code ec;
      tcp::socket socket(m_impl->io);
      m_impl->acceptor.accept(socket, ec);
      if (ec) {
        if (ec == asio::error::invalid_argument || ec == asio::error::bad_descriptor ||
            !m_impl->acceptor.is_open()) {
          return;
        }
        continue;
      }
      std::thread([this, socket = std::move(socket)]() mutable {
        Connection{*this, std::move(socket)}.serve();
      }).detach();
    }
  });
  int code = m_loop.run();
  // Closing alone does not wake a thread blocked in accept(); shutting the socket down does.
  ::shutdown(m_impl->acceptor.native_handle(), SHUT_RDWR);
  beast::error_code ec;
  m_impl->acceptor.close(ec);
  acceptor.join();
  return code;
}

}  // namespace ovmail::host
