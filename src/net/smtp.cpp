#include "net/smtp.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <utility>

#include "core/guard.h"
#include "core/utf8.h"
#include "net/curl_transfer.h"

namespace ovmail::net {
namespace {

using detail::is_ipv6_literal;

using Clock = std::chrono::steady_clock;

// What one conversation saw, for the callbacks, the deadlines and the texts of failures.
struct Conversation {
  std::string_view message;
  std::size_t sent = 0;
  bool authenticated = false;  // the server accepted a login
  bool auth_sent = false;
  bool noop_sent = false;
  std::string last_reply;  // the server's last answer, its lines joined, cleaned for display
  std::string answer;      // the lines of the answer under way, joined (join_reply_line)
  std::optional<std::string> abort_reason;

  std::chrono::milliseconds answer_limit{60'000};
  std::chrono::milliseconds data_end_limit{600'000};
  // The wait under way and its bound. It starts when a command or a piece of the message goes
  // out, never when the server sends something: an answer trickled line by line, or byte by
  // byte, ends at the bound all the same.
  Clock::time_point waiting_since = Clock::now();
  std::chrono::milliseconds wait_limit{60'000};
  bool goodbye = false;    // QUIT went: the outcome is known, its answer is a courtesy
  bool timed_out = false;  // a wait before the goodbye passed its bound
  std::string command;     // the last command's word: "RCPT", "DATA"
  std::string recipient;   // the address of the last RCPT
  bool smtputf8 = false;   // offered in the last EHLO answer
  // Every byte of the message handed over: what comes next answers the end of the data.
  bool data_sent = false;
  std::optional<std::string> data_end_reply;
  // The first refusal (4xx, 5xx) of the mail's own commands, its command and recipient.
  std::optional<std::string> refusal;
  std::string refused_command;
  std::string refused_recipient;
};

// The bytes of the server's words shown in a text of failure; what passes it ends in "…".
constexpr std::size_t kShownReply = 300;
// What is kept of an answer under way: enough for the shown bound, whatever the server sends.
constexpr std::size_t kKeptReply = 2 * kShownReply + 8;

// The answer to QUIT is not waited for longer: whatever happened is known by then.
constexpr std::chrono::milliseconds kGoodbyeLimit{1'000};

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

void begin_wait(Conversation& talk, std::chrono::milliseconds limit) {
  talk.waiting_since = Clock::now();
  talk.wait_limit = limit;
}

// Joins one line of an answer to its lines before: the first whole, the code once, then the
// words of each further line without the code and the enhanced status that servers repeat on
// every line ("550-5.7.1 ..."). Past what the shown text needs, nothing more is kept.
void join_reply_line(std::string& joined, std::string_view line) {
  if (joined.size() > kKeptReply) return;
  line = trim_white_space(line);
  if (joined.empty()) {
    joined = line;
    if (joined.size() > 3 && joined[3] == '-') joined[3] = ' ';
  } else {
    std::string_view words = trim_white_space(line.substr(std::min<std::size_t>(line.size(), 4)));
    const std::string_view after_code =
        std::string_view(joined).substr(std::min<std::size_t>(joined.size(), 4));
    const std::string_view status = after_code.substr(0, after_code.find(' '));
    const bool has_status = status.size() > 2 &&
                            std::isdigit(static_cast<unsigned char>(status[0])) && status[1] == '.';
    if (has_status && starts_with(words, status) &&
        (words.size() == status.size() || words[status.size()] == ' ')) {
      words = trim_white_space(words.substr(status.size()));
    }
    if (!words.empty()) joined.append(" ").append(words);
  }
  if (joined.size() > kKeptReply) joined.resize(kKeptReply + 1);
}

// The first word of a line, upper-cased ("RCPT", "SMTPUTF8").
std::string first_word(std::string_view line) {
  std::string word;
  for (char c : line) {
    if (c == ' ' || c == '\r' || c == '\n' || word.size() == 12) break;
    word += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return word;
}

// The command of a line the client sent; empty for the lines of a login, which are its secrets.
std::string command_word(std::string_view line) {
  static constexpr std::string_view kCommands[] = {"EHLO", "HELO", "STARTTLS", "AUTH", "MAIL",
                                                   "RCPT", "DATA", "NOOP",     "QUIT", "RSET"};
  const std::string word = first_word(line);
  for (std::string_view known : kCommands) {
    if (word == known) return word;
  }
  return {};
}

// The address between the brackets of "RCPT TO:<a@x>".
std::string bracketed(std::string_view line) {
  const std::size_t open = line.find('<');
  const std::size_t close = line.find('>', open);
  if (open == std::string_view::npos || close == std::string_view::npos) return {};
  return std::string(line.substr(open + 1, close - open - 1));
}

void on_reply_line(Conversation& talk, std::string_view line) {
  if (starts_with(line, "235")) talk.authenticated = true;
  // Only the last line of an answer names its outcome; the others are "250-".
  const bool last = line.size() < 4 || line[3] != '-';
  join_reply_line(talk.answer, line);
  if (talk.command == "EHLO" && line.size() > 4 && starts_with(line, "250")) {
    const std::string keyword = first_word(trim_white_space(line.substr(4)));
    if (keyword == "SMTPUTF8") talk.smtputf8 = true;
  }
  if (!last) return;
  talk.last_reply = shown_text(talk.answer, kShownReply);
  talk.answer.clear();
  const bool answers_data_end = talk.data_sent && !talk.data_end_reply;
  if (answers_data_end) talk.data_end_reply = talk.last_reply;
  const char first = line.empty() ? '\0' : line.front();
  const bool mail_command = talk.command == "MAIL" || talk.command == "RCPT" ||
                            talk.command == "DATA" || answers_data_end;
  if ((first == '4' || first == '5') && mail_command && !talk.refusal) {
    talk.refusal = talk.last_reply;
    talk.refused_command = answers_data_end ? "." : talk.command;
    if (talk.command == "RCPT") talk.refused_recipient = talk.recipient;
  }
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
        if (!trim_white_space(line).empty()) on_reply_line(talk, line);
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
      }
    } else if (type == CURLINFO_HEADER_OUT) {
      // Only the command word is looked at: a login line holds the password.
      talk.command = command_word(text);
      // A QUIT ends a conversation whose outcome is known: nobody waits for its answer.
      talk.goodbye = talk.command == "QUIT";
      begin_wait(talk, talk.goodbye ? kGoodbyeLimit : talk.answer_limit);
      if (talk.command == "AUTH") talk.auth_sent = true;
      if (talk.command == "NOOP") talk.noop_sent = true;
      if (talk.command == "EHLO") talk.smtputf8 = false;  // again after STARTTLS
      if (talk.command == "RCPT") talk.recipient = make_valid_utf8(bracketed(text));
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
    // Room to write is progress; after the last byte, the wait for the answer to the end begins,
    // bounded from here whatever the server sends meanwhile.
    if (given > 0) begin_wait(talk, talk.answer_limit);
    if (talk.sent == talk.message.size() && !talk.data_sent) {
      talk.data_sent = true;
      begin_wait(talk, talk.data_end_limit);
    }
  });
  return given;
}

std::size_t on_write(char*, std::size_t size, std::size_t count, void*) { return size * count; }

// What a failure after the end of the data adds: the server may have taken the message.
constexpr std::string_view kMayHaveLeft =
    " après la transmission du message ; il est peut-être parti, vérifiez avant de le renvoyer";

// The server's refusal of the mail's own commands, with its words and the recipient it refused.
std::string refusal_text(const Conversation& talk) {
  const std::string& reply = *talk.refusal;
  if (talk.refused_command == "RCPT") {
    return "destinataire refusé par le serveur : " + talk.refused_recipient + " (" + reply + ")";
  }
  // 552 to MAIL is the size the server announced (RFC 1870).
  if (talk.refused_command == "MAIL" && starts_with(reply, "552")) {
    return "message trop volumineux pour le serveur (" + reply + ")";
  }
  return "refusé par le serveur (" + reply + ")";
}

std::string failure_text(CURLcode code, const Conversation& talk, const SmtpServer& server,
                         bool gave_up) {
  // After the end of the data, only an answer tells whether the message went.
  const bool unanswered_data = talk.data_sent && !talk.data_end_reply;
  const std::string_view after_data = unanswered_data ? kMayHaveLeft : "";
  if (talk.abort_reason) return *talk.abort_reason + std::string(after_data);
  if (gave_up) return "le serveur ne répond pas (délai dépassé)" + std::string(after_data);
  if (talk.refusal) return refusal_text(talk);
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
      with_reply = !unanswered_data;
      break;
    case CURLE_URL_MALFORMAT:
      text = "adresse du serveur invalide";
      break;
    default:
      text = "refusé par le serveur";
      with_reply = true;
      break;
  }
  // A refusal carries the server's own words ("535 5.7.8 Authentication credentials invalid").
  const char first = talk.last_reply.empty() ? '\0' : talk.last_reply.front();
  if (with_reply && (first == '4' || first == '5')) text += " (" + talk.last_reply + ")";
  return text + std::string(after_data);
}

// A connection set up for `server`; nothing when the host cannot be used.
struct Session {
  detail::EasyHandle curl;
  detail::HeaderList recipients;
  Conversation talk;
};

// The one bound of every wait of a conversation: the wait under way, for a whole answer (the
// greeting, each command's, the end of the data's), or for room to send the message, has lasted
// past its limit.
bool overdue(const Conversation& talk) {
  return Clock::now() - talk.waiting_since > talk.wait_limit;
}

// Runs the conversation; a stop request ends it at once, a wait past its limit at its limit.
CURLcode run(Session& session, const std::stop_token& stop, bool* gave_up) {
  Conversation& talk = session.talk;
  begin_wait(talk, talk.answer_limit);  // connecting and the greeting
  const detail::Outcome outcome = detail::perform(session.curl.get(), stop, [&talk] {
    if (!overdue(talk)) return false;
    // A goodbye left unanswered changes nothing of what came before it.
    if (!talk.goodbye) talk.timed_out = true;
    return true;
  });
  if (outcome.stopped) talk.abort_reason = "envoi interrompu";
  *gave_up = talk.timed_out;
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
  // The limit holds for connecting; the waits for answers and stalls are measured by run(),
  // since libcurl has one limit for every answer and the end of the data needs its own.
  // libcurl's own limits stay above both, and its speed check is off: it would end the wait for
  // the answer to the end of the data after the stall limit.
  detail::configure_transfer(curl, {.connect = server.timeout, .stall = server.timeout});
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 0L);
  const auto longest = std::max(server.timeout, server.data_end_timeout);
  const long seconds = static_cast<long>(longest.count() / 1000) + 2;
  curl_easy_setopt(curl, CURLOPT_SERVER_RESPONSE_TIMEOUT, seconds);
  session.talk.answer_limit = server.timeout;
  session.talk.data_end_limit = server.data_end_timeout;
  // The connection closes with the transfer, while its stop and limits still hold: a connection
  // kept for reuse is closed later by libcurl's own handle, which says QUIT and waits for the
  // answer up to the whole response limit, whatever stopped or ended the transfer.
  curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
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

// Called once the server has greeted and logged in, before the envelope's first command: an
// address that is not ASCII needs SMTPUTF8 (RFC 6531), and a server that did not offer it would
// read it as something else.
int before_envelope(void* user, char*, char*, int, int) {
  int verdict = CURL_PREREQFUNC_ABORT;
  guarded("smtp envelope", [&] {
    auto& [talk, envelope] = *static_cast<std::pair<Conversation*, const SmtpEnvelope*>*>(user);
    verdict = CURL_PREREQFUNC_OK;
    if (talk->smtputf8) return;
    std::vector<std::string> addresses = envelope->recipients;
    addresses.insert(addresses.begin(), envelope->from);
    for (const std::string& address : addresses) {
      if (is_ascii(address)) continue;
      talk->abort_reason = "le serveur n'accepte pas les adresses internationales (SMTPUTF8) : " +
                           make_valid_utf8(address);
      verdict = CURL_PREREQFUNC_ABORT;
      return;
    }
  });
  return verdict;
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
  std::pair<Conversation*, const SmtpEnvelope*> check{&session->talk, &envelope};
  curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, before_envelope);
  curl_easy_setopt(curl, CURLOPT_PREREQDATA, &check);
  bool gave_up = false;
  const CURLcode code = run(*session, stop, &gave_up);
  const Conversation& talk = session->talk;
  // Accepted: the message has left, whatever the goodbye after it did.
  const bool accepted = talk.data_end_reply && starts_with(*talk.data_end_reply, "2");
  if (code == CURLE_OK || accepted) return std::nullopt;
  return failure_text(code, talk, server, gave_up);
}

SmtpCheck smtp_check(const SmtpServer& server, std::stop_token stop) {
  SmtpCheck check;
  auto session = open_session(server, &check.error);
  if (!session) return check;
  configure(*session, server);
  CURL* curl = session->curl.get();
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "NOOP");
  bool gave_up = false;
  const CURLcode code = run(*session, stop, &gave_up);
  const Conversation& talk = session->talk;
  if (code == CURLE_WEIRD_SERVER_REPLY && talk.noop_sent) {
    check.verdict = SmtpCheck::Verdict::NoopRefused;
  } else if (code != CURLE_OK) {
    check.error = failure_text(code, talk, server, gave_up);
  } else if (!talk.authenticated) {
    check.error = "le serveur ne propose pas d'identification PLAIN ou LOGIN";
  } else {
    check.verdict = SmtpCheck::Verdict::Ok;
  }
  return check;
}

}  // namespace ovmail::net
