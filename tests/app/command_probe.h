#pragma once

#include <string>
#include <vector>

#include "app/dispatcher.h"

namespace ovmail::app {

// What a command row's body reads, found by running it over probe arguments that stop it at
// each declared read in turn; the body never gets past its reads while the row is sound.
struct ProbeResult {
  std::vector<ArgRead> reads;  // the declared reads, with the kind the body reads each as
  std::string fault;           // empty when the body reads exactly what the row declares
};

ProbeResult probe_command(App& app, const Command& command);

// The table as JSON: [{"name", "runs", "args": [{"name", "kind"}]}], for the page's contract test.
Json table_json(std::span<const Command> table, const std::vector<ProbeResult>& probes);

}  // namespace ovmail::app
