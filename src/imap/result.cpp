/*
 * Turns a Failure into the text the user sees. Failure::text prefixes the detail with its kind for
 * most kinds and hands TooLarge and TimedOut to own_failure. own_failure builds a French sentence
 * from the detail, bound, owner and server, with size_text shortening byte counts. io_error and
 * validate_error build two common Failures.
 */
#include "imap/result.h"

#include <algorithm>

#include "imap/reader.h"

namespace ovmail::imap {
namespace {

// 1048576 -> "1 Mio", 65536 -> "64 Kio", else the bytes.
std::string size_text(std::uint64_t bytes) {
  // Only exact multiples are shortened: 3145728 gives "3 Mio", but 1536 is not a multiple of 1024
  // and stays "1536 octets".
  if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " Mio";
  if (bytes >= (1u << 10) && bytes % (1u << 10) == 0) return std::to_string(bytes >> 10) + " Kio";
  return std::to_string(bytes) + " octets";
}

// The connection's own failures are said in French, naming the account and the server.
std::string own_failure(const Failure& error) {
  // The owner comes first, followed by " : ". A known server name is put after "le serveur" with a
  // leading space.
  std::string text = error.owner.empty() ? "" : error.owner + " : ";
  std::string name = error.server.empty() ? "" : " " + error.server;
  if (error.kind == ErrorKind::TimedOut) {
    std::string server = "le serveur" + name;
    if (error.detail == kOvertime) {
      return text + server + " ne termine pas sa réponse (plus de " +
             std::to_string(std::max<std::uint64_t>(1, error.bound / 1000)) + " s)";
    }
    return text + server + " ne répond pas";
  }
  // The detail is matched against the reader's reasons. kTooMuchData, or any other detail, falls
  // to the last branch, the per-command data bound.
  if (error.detail == kBodyTooLarge)
    return text + "message trop volumineux (plus de " + size_text(error.bound) + ")";
  text += "réponse trop volumineuse du serveur" + name + " (";
  if (error.detail == kLineTooLong) {
    text += "ligne de plus de " + size_text(error.bound);
  } else if (error.detail == kLiteralTooLarge) {
    text += "donnée de plus de " + size_text(error.bound);
  } else {
    text += "plus de " + size_text(error.bound) + " de données pour une commande";
  }
  return text + ")";
}

}  // namespace

std::string Failure::text() const {
  switch (kind) {
    case ErrorKind::Io:
      return "io: " + detail;
    case ErrorKind::Bad:
      return "bad response: " + detail;
    case ErrorKind::No:
      return "no response: " + detail;
    case ErrorKind::ConnectionLost:
      return "connection lost";
    case ErrorKind::Parse:
      return "parse: " + detail;
    case ErrorKind::Validate:
      return "validate: " + detail;
    case ErrorKind::TooLarge:
    case ErrorKind::TimedOut:
      return own_failure(*this);
  }
  // Reached only for a value outside the enumerators.
  return detail;
}

Failure io_error(std::string detail) { return {ErrorKind::Io, std::move(detail)}; }

Failure validate_error(char refused) {
  return {ErrorKind::Validate, std::string("invalid character in input: '") + refused + "'"};
}

}  // namespace ovmail::imap
