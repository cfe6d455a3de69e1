#include "net/smtp.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "core/guard.h"
#include "core/utf8.h"
#include "net/curl_transfer.h"

namespace ovmail::net {
namespace {

using detail::is_ipv6_literal;

// What one conversation saw, for the callbacks and the texts of failures.
struct Conversation {
  std::string_view message;
  std::size_t sent = 0;
  bool authenticated = false;  // the server accepted a login
  bool auth_sent = false;
  bool noop_sent = false;
  std::string last_reply;  // the server's last line, cleaned for display
  std::optional<std::string> abort_reason;
};

std::string clean_line(std::string_view line) {
  std::string out;
  for (char c : make_valid_utf8(line)) {
    const auto byte = static_cast<unsigned char>(c);
    out += (byte < 0x20 || byte == 0x7F) ? ' ' : c;
    if (out.size() >= 300) break;
  }
  return std::string(trim_white_space(out));
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

int on_debug(CURL*, curl_infotype type, char* data, std::size_t size, void* user) {
  guarded("smtp debug", [&] {
    auto& talk = *static_cast<Conversation*>(user);
    const std::string_view text(data, size);
    if (type == CURLINFO_HEADER_IN) {
      // Lines of a multi-line answer may come together; the last one names the outcome.
      std::string_view rest = text;
      while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        if (!trim_white_space(line).empty()) {
          talk.last_reply = clean_line(line);
          if (starts_with(line, "235")) talk.authenticated = true;
        }
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
      }
    } else if (type == CURLINFO_HEADER_OUT) {
      // Only the command word is looked at: a login line holds the password.
      if (starts_with(text, "AUTH")) talk.auth_sent = true;
      if (starts_with(text, "NOOP")) talk.noop_sent = true;
    }
  });
  return 0;
}

std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* user) {
  std::size_t given = CURL_READFUNC_ABORT;
  guarded("smtp read", [&] {
    auto& talk = *static_cast<Conversation*>(user);
    if (!talk.authenticated) {
      // libcurl goes on without a login when the server offers none: the message is held
      // back and the transaction dropped before its first byte.
      talk.abort_reason = "le serveur ne propose pas d'identification PLAIN ou LOGIN";
      return;
    }
    const std::size_t room = size * count;
    const std::size_t left = talk.message.size() - talk.sent;
    given = std::min(room, left);
    std::memcpy(buffer, talk.message.data() + talk.sent, given);
    talk.sent += given;
  });
  return given;
}

std::size_t on_write(char*, std::size_t size, std::size_t count, void*) { return size * count; }

std::string failure_text(CURLcode code, const Conversation& talk, const SmtpServer& server) {
  if (talk.abort_reason) return *talk.abort_reason;
  std::string text;
  bool with_reply = false;
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
      text = "serveur " + server.host + " introuvable";
      break;
    case CURLE_COULDNT_CONNECT:
      text = "connexion à " + server.host + ":" + std::to_string(server.port) + " impossible";
      break;
    case CURLE_OPERATION_TIMEDOUT:
      text = "le serveur ne répond pas (délai dépassé)";
      break;
    case CURLE_USE_SSL_FAILED:
      text = "le serveur ne propose pas STARTTLS";
      break;
    case CURLE_SSL_CONNECT_ERROR:
      text = "échec de la négociation TLS";
      break;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
      text = "certificat du serveur refusé";
      break;
    case CURLE_LOGIN_DENIED:
      if (!talk.auth_sent) {
        text = "le serveur ne propose pas d'identification PLAIN ou LOGIN";
      } else {
        text = "identification refusée";
        with_reply = true;
      }
      break;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
      text = "connexion interrompue";
      with_reply = true;
      break;
    case CURLE_URL_MALFORMAT:
      text = "adresse du serveur invalide";
      break;
    default:
      text = "refusé par le serveur";
      with_reply = true;
      break;
  }
  // A refusal carries the server's own words ("550 5.1.1 unknown user").
  const char first = talk.last_reply.empty() ? '\0' : talk.last_reply.front();
  if (with_reply && (first == '4' || first == '5')) text += " (" + talk.last_reply + ")";
  return text;
}

// A connection set up for `server`; nothing when the host cannot be used.
struct Session {
  detail::EasyHandle curl;
  detail::HeaderList recipients;
  Conversation talk;
};

// Runs the conversation; a stop request ends it at once.
CURLcode run(Session& session, const std::stop_token& stop) {
  const detail::Outcome outcome = detail::perform(session.curl.get(), stop);
  if (outcome.stopped) session.talk.abort_reason = "envoi interrompu";
  return outcome.stopped ? CURLE_ABORTED_BY_CALLBACK : outcome.code;
}

void configure(Session& session, const SmtpServer& server) {
  CURL* curl = session.curl.get();
  const std::string host = detail::url_host(server.host);
  const char* scheme = server.security == SmtpSecurity::Tls ? "smtps://" : "smtp://";
  const std::string url = scheme + host + ":" + std::to_string(server.port) + "/";
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  curl_easy_setopt(curl, CURLOPT_USE_SSL,
                   server.security == SmtpSecurity::StartTls ? static_cast<long>(CURLUSESSL_ALL)
                                                             : static_cast<long>(CURLUSESSL_NONE));
  curl_easy_setopt(curl, CURLOPT_USERNAME, server.username.c_str());
  curl_easy_setopt(curl, CURLOPT_PASSWORD, server.password.c_str());
  curl_easy_setopt(curl, CURLOPT_LOGIN_OPTIONS, "AUTH=PLAIN;AUTH=LOGIN");
  // The limit holds for connecting, for each answer, and for any stall while sending.
  detail::configure_transfer(curl, {.connect = server.timeout, .stall = server.timeout});
  const long seconds = std::max(1L, static_cast<long>((server.timeout.count() + 999) / 1000));
  curl_easy_setopt(curl, CURLOPT_SERVER_RESPONSE_TIMEOUT, seconds);
  curl_easy_setopt(curl, CURLOPT_VERBOSE, 1L);
  curl_easy_setopt(curl, CURLOPT_DEBUGFUNCTION, on_debug);
  curl_easy_setopt(curl, CURLOPT_DEBUGDATA, &session.talk);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_write);
}

std::optional<Session> open_session(const SmtpServer& server, std::string* problem) {
  if (auto bad = smtp_host_problem(server.host)) {
    *problem = *bad;
    return std::nullopt;
  }
  Session session;
  session.curl = detail::new_easy();
  if (!session.curl) {
    *problem = "client SMTP indisponible";
    return std::nullopt;
  }
  return session;
}

bool fits_envelope(std::string_view address) {
  if (address.empty()) return false;
  for (char c : address) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x21 || byte == 0x7F || c == '<' || c == '>') return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> smtp_host_problem(std::string_view host) {
  const std::string_view trimmed = trim_white_space(host);
  bool usable = !trimmed.empty() && trimmed.size() == host.size() && host.size() <= 253;
  if (usable && !is_ipv6_literal(host)) {
    for (char c : host) {
      const auto byte = static_cast<unsigned char>(c);
      // Letters, digits, '-', '.', '_' and the bytes of international names: nothing that
      // would end the host part of the address or add to it.
      if (!(std::isalnum(byte) || c == '-' || c == '.' || c == '_' || byte >= 0x80)) {
        usable = false;
        break;
      }
    }
  }
  if (usable) return std::nullopt;
  return "nom de serveur SMTP invalide : « " + make_valid_utf8(host) + " »";
}

std::optional<std::string> smtp_transfer(const SmtpServer& server, const SmtpEnvelope& envelope,
                                         std::string_view message, std::stop_token stop) {
  std::string problem;
  auto session = open_session(server, &problem);
  if (!session) return problem;
  if (!fits_envelope(envelope.from)) return "adresse d'expéditeur invalide : " + envelope.from;
  for (const std::string& recipient : envelope.recipients) {
    if (!fits_envelope(recipient)) return "adresse de destinataire invalide : " + recipient;
    if (!detail::append(session->recipients, recipient)) return "client SMTP indisponible";
  }
  configure(*session, server);
  CURL* curl = session->curl.get();
  session->talk.message = message;
  curl_easy_setopt(curl, CURLOPT_MAIL_FROM, envelope.from.c_str());
  curl_easy_setopt(curl, CURLOPT_MAIL_RCPT, session->recipients.get());
  curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(curl, CURLOPT_READFUNCTION, on_read);
  curl_easy_setopt(curl, CURLOPT_READDATA, &session->talk);
  curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(message.size()));
  const CURLcode code = run(*session, stop);
  if (code != CURLE_OK) return failure_text(code, session->talk, server);
  return std::nullopt;
}

SmtpCheck smtp_check(const SmtpServer& server, std::stop_token stop) {
  SmtpCheck check;
  auto session = open_session(server, &check.error);
  if (!session) return check;
  configure(*session, server);
  CURL* curl = session->curl.get();
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "NOOP");
  const CURLcode code = run(*session, stop);
  const Conversation& talk = session->talk;
  if (code == CURLE_WEIRD_SERVER_REPLY && talk.noop_sent) {
    check.verdict = SmtpCheck::Verdict::NoopRefused;
  } else if (code != CURLE_OK) {
    check.error = failure_text(code, talk, server);
  } else if (!talk.authenticated) {
    check.error = "le serveur ne propose pas d'identification PLAIN ou LOGIN";
  } else {
    check.verdict = SmtpCheck::Verdict::Ok;
  }
  return check;
}

}  // namespace ovmail::net
