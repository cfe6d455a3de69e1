/*
 * Opens a TCP connection within one time limit and wraps it in an OpenSSL client session that
 * verifies the server certificate against the host name or IP address. resolve runs getaddrinfo on
 * a detached thread that shares a Resolution with the caller, and tcp_connect tries each address
 * it returns with a non-blocking connect bounded by poll. connect_tls then checks the name, builds
 * fresh TLS settings and a session over a BIO that sends with MSG_NOSIGNAL, and runs the
 * handshake. TlsStream serves later reads and writes with deadlines, polling the socket whenever
 * OpenSSL asks for more I/O, while shutdown may come from another thread through an atomic flag.
 */
#include "imap/tls.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "core/error.h"
#include "core/files.h"

namespace ovmail::imap {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
  // poll takes an int, so the wait is clamped to at most 2^30 ms. A deadline already past gives 0,
  // which makes poll return at once.
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// getaddrinfo cannot be given a time limit: it runs on a thread of its own, which finishes in
// the background when the caller stops waiting.
struct Resolution {
  std::mutex mutex;
  std::condition_variable done_cv;
  // Set by the lookup thread under mutex; the waiter's predicate reads it, which keeps spurious
  // wakeups from ending the wait early.
  bool done = false;
  int status = 0;
  std::vector<sockaddr_storage> addresses;
  // Parallel to addresses: entry i is the length of address i.
  std::vector<socklen_t> lengths;
};

Result<std::shared_ptr<Resolution>, ConnectFailure> resolve(const std::string& host,
                                                            std::uint16_t port,
                                                            Clock::time_point deadline) {
  // Shared ownership lets the detached thread keep writing into this state after the caller has
  // given up and returned.
  auto state = std::make_shared<Resolution>();
  std::thread([state, host, port] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    int status = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list);
    std::lock_guard lock(state->mutex);
    state->status = status;
    for (addrinfo* a = status == 0 ? list : nullptr; a; a = a->ai_next) {
      sockaddr_storage storage{};
      // Each address is copied out because the list is freed below; sockaddr_storage is large
      // enough for any family.
      std::memcpy(&storage, a->ai_addr, a->ai_addrlen);
      state->addresses.push_back(storage);
      state->lengths.push_back(a->ai_addrlen);
    }
    if (list) ::freeaddrinfo(list);
    state->done = true;
    state->done_cv.notify_all();
  }).detach();
  std::unique_lock lock(state->mutex);
  // On timeout the lookup keeps running in the background and later fills a state that only the
  // thread still holds.
  if (!state->done_cv.wait_until(lock, deadline, [&] { return state->done; })) {
    return fail(ConnectFailure{ConnectFailure::Kind::TimedOut, "resolution"});
  }
  if (state->status != 0) {
    return fail(ConnectFailure{
        ConnectFailure::Kind::Failed,
        std::string("failed to lookup address information: ") + ::gai_strerror(state->status)});
  }
  if (state->addresses.empty()) {
    return fail(ConnectFailure{ConnectFailure::Kind::Failed, "could not resolve to any address"});
  }
  return state;
}

Result<FileDescriptor, ConnectFailure> tcp_connect(const std::string& host, std::uint16_t port,
                                                   milliseconds limit,
                                                   const std::stop_token& stop) {
  Clock::time_point deadline = Clock::now() + limit;
  // Resolution and every connect attempt share one deadline, so connect_timeout bounds the whole
  // step.
  auto resolved = OVM_TRY(resolve(host, port, deadline));
  int last_error = 0;
  for (std::size_t i = 0; i < resolved->addresses.size(); ++i) {
    auto* address = reinterpret_cast<const sockaddr*>(&resolved->addresses[i]);
    // A non-blocking socket makes connect return EINPROGRESS, so its wait can be bounded by poll.
    FileDescriptor fd(::socket(address->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) {
      last_error = errno;
      continue;
    }
    // Shutting a connecting socket aborts the connect, which wakes the poll below.
    std::stop_callback interrupt(stop, [raw = fd.get()] { ::shutdown(raw, SHUT_RDWR); });
    if (::connect(fd.get(), address, resolved->lengths[i]) == 0) return fd;
    if (errno != EINPROGRESS) {
      last_error = errno;
      continue;
    }
    pollfd waiting{fd.get(), POLLOUT, 0};
    int ready;
    do {
      // An interrupted poll is retried with the remaining time recomputed.
      ready = ::poll(&waiting, 1, remaining_ms(deadline));
    } while (ready < 0 && errno == EINTR);
    // A timeout on one address ends the whole connect, because no time is left for the others.
    if (ready == 0) return fail(ConnectFailure{ConnectFailure::Kind::TimedOut, "connect"});
    int error = 0;
    socklen_t size = sizeof error;
    if (ready < 0) {
      error = errno;
    } else if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) {
      error = errno;
    }
    if (error == 0) return fd;
    last_error = error;
  }
  // The text comes from the last address that failed.
  return fail(ConnectFailure{ConnectFailure::Kind::Failed, system_text(last_error)});
}

bool is_ip_literal(std::string_view host) {
  std::string text(host);
  // inet_pton needs a NUL-terminated string, hence the copy; the buffer sized for IPv6 also holds
  // IPv4.
  unsigned char buffer[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, text.c_str(), buffer) == 1 ||
         ::inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

// A BIO over the socket that writes with MSG_NOSIGNAL: a peer that went away must give an
// error, not a SIGPIPE that ends the process.
int bio_fd(BIO* bio) { return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio))); }

int bio_write(BIO* bio, const char* data, int size) {
  BIO_clear_retry_flags(bio);
  // A negative result is passed back to OpenSSL as is.
  ssize_t n = ::send(bio_fd(bio), data, static_cast<size_t>(size), MSG_NOSIGNAL);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    // The retry flag makes OpenSSL report SSL_ERROR_WANT_WRITE instead of an error, which sends
    // TlsStream to poll the socket.
    BIO_set_retry_write(bio);
  }
  return static_cast<int>(n);
}

int bio_read(BIO* bio, char* data, int size) {
  BIO_clear_retry_flags(bio);
  // A recv result of 0, the peer's end of stream, is returned unchanged.
  ssize_t n = ::recv(bio_fd(bio), data, static_cast<size_t>(size), 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    BIO_set_retry_read(bio);
  }
  return static_cast<int>(n);
}

// send keeps no buffer of its own, so a flush reports success; every other control is answered 0.
long bio_ctrl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

int bio_create(BIO* bio) {
  // The descriptor is attached later with BIO_set_data.
  BIO_set_init(bio, 1);
  return 1;
}

BIO_METHOD* socket_method() {
  // A function-local static is built once, with initialisation that C++ makes thread-safe, and is
  // then shared by every connection.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "ovmail socket");
    BIO_meth_set_write(m, bio_write);
    BIO_meth_set_read(m, bio_read);
    BIO_meth_set_ctrl(m, bio_ctrl);
    BIO_meth_set_create(m, bio_create);
    return m;
  }();
  return method;
}

struct SslCtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

// The reason of the failed TLS step, in the TLS layer's words.
std::string tls_text(SSL* ssl, int ssl_error, int saved_errno) {
  // The certificate verdict is checked first, so a rejected certificate gets its own reason
  // instead of a generic handshake error.
  long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) {
    ERR_clear_error();
    return std::string("invalid peer certificate: ") + X509_verify_cert_error_string(verify);
  }
  unsigned long code = ERR_peek_last_error();
  // The error queue is emptied so the next OpenSSL call on this thread starts clean.
  ERR_clear_error();
  if (code != 0) {
    const char* reason = ERR_reason_error_string(code);
    return reason ? reason : "handshake failed";
  }
  // An I/O failure without a queued TLS error falls back to the saved errno.
  if (ssl_error == SSL_ERROR_SYSCALL && saved_errno != 0) return system_text(saved_errno);
  return "connection closed during handshake";
}

class TlsStream final : public Stream {
 public:
  TlsStream(FileDescriptor fd, std::unique_ptr<SSL_CTX, SslCtxFree> ctx,
            std::unique_ptr<SSL, SslFree> ssl)
      : m_fd(std::move(fd)), m_ctx(std::move(ctx)), m_ssl(std::move(ssl)) {}

  // Runs SSL_connect until done, waiting for the socket as OpenSSL asks.
  Result<void, ConnectFailure> handshake(milliseconds limit) {
    Clock::time_point deadline = Clock::now() + limit;
    for (;;) {
      ERR_clear_error();
      // Every SSL_ERROR_WANT_READ or SSL_ERROR_WANT_WRITE waits for the socket and retries, and
      // all rounds share one deadline.
      int rc = SSL_connect(m_ssl.get());
      if (rc == 1) return {};
      // errno is saved at once, before SSL_get_error or the later calls can change it.
      int saved_errno = errno;
      int error = SSL_get_error(m_ssl.get(), rc);
      if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
        return fail(
            ConnectFailure{ConnectFailure::Kind::Tls, tls_text(m_ssl.get(), error, saved_errno)});
      }
      int ready = wait(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline);
      // A server that takes the connection and never answers does not respond: the same
      // failure as a connect that never completes.
      if (ready == 0) return fail(ConnectFailure{ConnectFailure::Kind::TimedOut, "handshake"});
      if (ready < 0) return fail(ConnectFailure{ConnectFailure::Kind::Tls, system_text(errno)});
    }
  }

  Result<Read> read_some(std::span<char> buffer, milliseconds timeout) override {
    Clock::time_point deadline = Clock::now() + timeout;
    for (;;) {
      // Checked on every round, so a shutdown from another thread ends a read that is looping; the
      // socket shutdown also wakes the poll.
      if (m_shut.load()) return Read{0, Read::End::Closed};
      ERR_clear_error();
      std::size_t got = 0;
      int rc = SSL_read_ex(m_ssl.get(), buffer.data(), buffer.size(), &got);
      if (rc == 1) return Read{got, Read::End::None};
      int saved_errno = errno;
      int error = SSL_get_error(m_ssl.get(), rc);
      // Because of SSL_OP_IGNORE_UNEXPECTED_EOF, an end of stream without close_notify also
      // arrives here.
      if (error == SSL_ERROR_ZERO_RETURN) return Read{0, Read::End::Closed};
      if (error == SSL_ERROR_SYSCALL) {
        ERR_clear_error();
        // A reset, a broken pipe or an errno of 0 counts as the peer going away, not as a failure.
        if (saved_errno == 0 || saved_errno == ECONNRESET || saved_errno == EPIPE) {
          return Read{0, Read::End::Closed};
        }
        return fail(io_error(system_text(saved_errno)));
      }
      if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
        return fail(io_error(tls_text(m_ssl.get(), error, saved_errno)));
      }
      int ready = wait(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline);
      // The deadline is fixed once per call, so timeout bounds the whole read_some.
      if (ready == 0) return Read{0, Read::End::TimedOut};
      if (ready < 0) return fail(io_error(system_text(errno)));
    }
  }

  Status write_all(std::string_view bytes, milliseconds timeout) override {
    while (!bytes.empty()) {
      if (m_shut.load()) return fail(Failure{ErrorKind::ConnectionLost, {}});
      // The deadline is renewed for each SSL_write_ex attempt, so timeout bounds time without
      // progress, as the Stream contract states.
      Clock::time_point deadline = Clock::now() + timeout;
      ERR_clear_error();
      std::size_t written = 0;
      int rc = SSL_write_ex(m_ssl.get(), bytes.data(), bytes.size(), &written);
      if (rc == 1) {
        // The written bytes are dropped, and the loop continues until nothing is left.
        bytes.remove_prefix(written);
        continue;
      }
      int saved_errno = errno;
      int error = SSL_get_error(m_ssl.get(), rc);
      if (error == SSL_ERROR_ZERO_RETURN ||
          (error == SSL_ERROR_SYSCALL &&
           (saved_errno == 0 || saved_errno == EPIPE || saved_errno == ECONNRESET))) {
        ERR_clear_error();
        return fail(Failure{ErrorKind::ConnectionLost, {}});
      }
      if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
        return fail(io_error(error == SSL_ERROR_SYSCALL
                                 ? system_text(saved_errno)
                                 : tls_text(m_ssl.get(), error, saved_errno)));
      }
      int ready = wait(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline);
      if (ready == 0) {
        // The failure carries the limit in milliseconds.
        return fail(Failure{ErrorKind::TimedOut, std::string(kSilent),
                            static_cast<std::uint64_t>(timeout.count())});
      }
      if (ready < 0) return fail(io_error(system_text(errno)));
    }
    return {};
  }

  void shutdown() override {
    // The flag is set before the socket is shut, so a read woken by the shutdown sees it on its
    // next round.
    m_shut.store(true);
    ::shutdown(m_fd.get(), SHUT_RDWR);
  }

 private:
  // 1 when ready, 0 at the deadline, -1 on error (errno set).
  int wait(short events, Clock::time_point deadline) {
    pollfd waiting{m_fd.get(), events, 0};
    for (;;) {
      int ready = ::poll(&waiting, 1, remaining_ms(deadline));
      // EINTR is retried with the remaining time recomputed; any positive count is reported as 1.
      if (ready >= 0 || errno != EINTR) return ready > 0 ? 1 : ready;
    }
  }

  FileDescriptor m_fd;
  // It stays alive for as long as m_ssl, which was created from it.
  std::unique_ptr<SSL_CTX, SslCtxFree> m_ctx;
  // Members are destroyed in reverse order: m_ssl is freed before m_ctx, and both before m_fd
  // closes the socket the BIO uses.
  std::unique_ptr<SSL, SslFree> m_ssl;
  std::atomic<bool> m_shut{false};
};

}  // namespace

bool is_tls_server_name(std::string_view host) {
  if (is_ip_literal(host)) return true;
  if (host.ends_with('.')) host.remove_suffix(1);
  // A trailing dot is dropped first; after that, 253 characters is the longest name accepted.
  if (host.empty() || host.size() > 253) return false;
  bool last_all_digits = false;
  while (!host.empty()) {
    std::string_view label = host.substr(0, host.find('.'));
    // std::min lets the last label, which has no dot after it, empty host.
    host.remove_prefix(std::min(host.size(), label.size() + 1));
    // Each label must have 1 to 63 characters and must not start or end with a hyphen.
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    last_all_digits = true;
    for (char c : label) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_';
      if (!ok) return false;
      if (c < '0' || c > '9') last_all_digits = false;
    }
  }
  return !last_all_digits;
}

Result<std::unique_ptr<Stream>, ConnectFailure> connect_tls(const std::string& host,
                                                            std::uint16_t port,
                                                            const ConnectOptions& options) {
  FileDescriptor fd = OVM_TRY(tcp_connect(host, port, options.connect_timeout, options.stop));
  if (!is_tls_server_name(host)) {
    return fail(ConnectFailure{ConnectFailure::Kind::InvalidName, "invalid dns name"});
  }
  auto tls_failure = [](std::string text) {
    return fail(ConnectFailure{ConnectFailure::Kind::Tls, std::move(text)});
  };
  // Fresh settings for every connection: connections are rare and settings may change.
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return tls_failure("cannot create a TLS context");
  // TLS 1.2 is the lowest version accepted.
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  // With SSL_VERIFY_PEER, a certificate that fails verification ends the handshake.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  // The default verify paths honour SSL_CERT_FILE and SSL_CERT_DIR.
  SSL_CTX_set_default_verify_paths(ctx.get());
  // An end of stream without close_notify is then reported as SSL_ERROR_ZERO_RETURN, which the
  // stream treats as closed.
  SSL_CTX_set_options(ctx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
  // A retried SSL_write_ex may then pass the same pending bytes at a different address.
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx.get()));
  if (!ssl) return tls_failure("cannot create a TLS session");
  // Without the name to check, any trusted certificate would pass: a failure here ends the
  // connection before a byte of TLS is sent.
  if (is_ip_literal(host)) {
    // An address is checked against the certificate's IP entries, and no server name is sent.
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), host.c_str()) != 1) {
      return tls_failure("cannot set the address to verify");
    }
  } else {
    // A trailing dot is stripped for both the certificate check and the SNI name.
    std::string name = host.ends_with('.') ? host.substr(0, host.size() - 1) : host;
    // Wildcards that cover only part of a label, such as "w*.example.com", are refused.
    SSL_set_hostflags(ssl.get(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set1_host(ssl.get(), name.c_str()) != 1 ||
        SSL_set_tlsext_host_name(ssl.get(), name.c_str()) != 1) {
      return tls_failure("cannot set the host name to verify");
    }
  }
  BIO* bio = BIO_new(socket_method());
  if (!bio) return tls_failure("cannot create a TLS channel");
  // The descriptor is stored as an integer in the BIO's data pointer. The BIO does not own it;
  // m_fd closes it.
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd.get())));
  // One BIO serves both directions, and the session takes ownership of it.
  SSL_set_bio(ssl.get(), bio, bio);
  auto stream = std::make_unique<TlsStream>(std::move(fd), std::move(ctx), std::move(ssl));
  // Gone before the stream is: a stop never reaches a closed descriptor.
  std::stop_callback interrupt(options.stop, [raw = stream.get()] { raw->shutdown(); });
  // On failure the stream is destroyed, which frees the session and closes the socket.
  OVM_TRY(stream->handshake(options.handshake_timeout));
  return std::unique_ptr<Stream>(std::move(stream));
}

}  // namespace ovmail::imap
