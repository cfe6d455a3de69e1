// Any bytes through the header readers, as a field's value and as a header block: no crash, no
// sanitizer report, valid UTF-8 out, and no control character in a name or an address.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/utf8.h"
#include "mime/headers.h"

using namespace ovmail::mime;

namespace {

void check(const AddressList& list) {
  for (const Mailbox& mailbox : list) {
    if (!ovmail::is_valid_utf8(mailbox.name) || !ovmail::is_valid_utf8(mailbox.address)) {
      std::abort();
    }
    for (const std::string* text : {&mailbox.name, &mailbox.address}) {
      for (char c : *text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) std::abort();
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view field(reinterpret_cast<const char*>(data), size);
  check(read_senders({field}));
  check(read_recipients(field));
  if (!ovmail::is_valid_utf8(decode_header_text(field))) std::abort();
  (void)parse_mailbox_list(field);
  (void)plain_parameter(field, "filename");
  if (const auto name = extended_parameter(field, "filename");
      name && !ovmail::is_valid_utf8(*name)) {
    std::abort();
  }
  const auto senders = header_fields(field, "from");
  check(read_senders(senders));
  return 0;
}
