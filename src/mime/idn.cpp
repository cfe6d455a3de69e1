#include "mime/idn.h"

#include <gmime/gmime.h>

#include "core/utf8.h"
#include "mime/gmime_setup.h"

namespace ovmail::mime {

std::string idn_address(std::string_view address) {
  const std::size_t at = address.rfind('@');
  const std::string_view domain =
      at == std::string_view::npos ? std::string_view() : address.substr(at + 1);
  if (is_ascii(domain)) return std::string(address);
  // GMime's conversion, the one its header writer uses, on the domain alone: the local part
  // stays as written.
  parser_options();
  const std::string probe = "x@" + std::string(domain);
  InternetAddress* mailbox = internet_address_mailbox_new(nullptr, probe.c_str());
  if (!mailbox) return std::string(address);
  const std::string_view encoded =
      internet_address_mailbox_get_idn_addr(INTERNET_ADDRESS_MAILBOX(mailbox));
  std::string out(address);
  if (encoded.starts_with("x@"))
    out = std::string(address.substr(0, at + 1)) + std::string(encoded.substr(2));
  g_object_unref(mailbox);
  return out;
}

}  // namespace ovmail::mime
