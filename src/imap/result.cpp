#include "imap/result.h"

namespace ovmail::imap {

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
      return "too large: " + detail;
  }
  return detail;
}

Failure io_error(std::string detail) { return {ErrorKind::Io, std::move(detail)}; }

Failure validate_error(char refused) {
  return {ErrorKind::Validate, std::string("invalid character in input: '") + refused + "'"};
}

}  // namespace ovmail::imap
