#pragma once

#include <string>
#include <string_view>

namespace ovmail::mime {

// The address as the writer puts it in address headers: its domain in A-labels (IDNA) when it
// has other letters and converts ("idn@xn--exmple-cua.fr"), else unchanged. The envelope uses
// it too, so that a server without SMTPUTF8 gets the domain the headers name.
std::string idn_address(std::string_view address);

}  // namespace ovmail::mime
