#pragma once

#include <gmime/gmime.h>

namespace ovmail::mime {

// Initialises GMime once per process, whichever thread asks first, and answers the parser
// options that every parse uses. GMime is never shut down: workers may parse until exit.
GMimeParserOptions* parser_options();

}  // namespace ovmail::mime
