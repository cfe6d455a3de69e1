#pragma once

#include "core/json.h"

namespace ovmail::app {

struct Engine;

// The accounts as the interface lists them: id, name, email, displayName, signature, color.
Json accounts(Engine& engine);

}  // namespace ovmail::app
