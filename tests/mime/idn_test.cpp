// The envelope's form of an address: the domain as the header writer names it.
#include "mime/idn.h"

#include <gtest/gtest.h>

#include <vector>

#include "mime/writer.h"

namespace ovmail::mime {
namespace {

TEST(IdnAddress, TheDomainGoesAsTheHeaderNamesIt) {
  struct Case {
    const char* address;
    const char* envelope;
  };
  const std::vector<Case> cases = {
      {"idn@exämple.fr", "idn@xn--exmple-cua.fr"},
      {"josé@exämple.fr", "josé@xn--exmple-cua.fr"},  // the local part stays as written
      {"josé@exemple.fr", "josé@exemple.fr"},
      {"Plain.Name@Example.ORG", "Plain.Name@Example.ORG"},
      {"\"a b\"@exämple.fr", "\"a b\"@xn--exmple-cua.fr"},
      {"user@bücher.de", "user@xn--bcher-kva.de"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(idn_address(c.address), c.envelope) << c.address;
    // The header of a message to it names the same address.
    OutMessage message;
    message.from = {"", "me@example.org"};
    message.to = {{"", c.address}};
    message.body.type = "text";
    message.body.subtype = "plain";
    const std::string text = write_message(message);
    if (std::string_view(c.address).find('@') != std::string_view::npos) {
      EXPECT_NE(text.find(std::string("To: ") + c.envelope + "\r\n"), std::string::npos) << text;
    }
  }
}

}  // namespace
}  // namespace ovmail::mime
