// Prints the command table with the arguments each body reads, as JSON, for the page's contract
// test; fails when a row's declared arguments differ from what its body reads.
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "command_probe.h"
#include "core/pool.h"
#include "support/fake_host.h"

int main() {
  using namespace ovmail;
  // A body that reads fewer arguments than it declares runs on: let it act on an empty home.
  std::string home = (std::filesystem::temp_directory_path() / "ovmail-probe-XXXXXX").string();
  if (!::mkdtemp(home.data())) return 2;
  ::setenv("HOME", home.c_str(), 1);

  int status = 0;
  {
    testsupport::FakeHost host;
    WorkerPool pool;
    app::App app{host, pool};
    std::vector<app::ProbeResult> probes;
    for (const auto& command : app::command_table()) {
      probes.push_back(app::probe_command(app, command));
      if (!probes.back().fault.empty()) {
        std::cerr << "command table: " << probes.back().fault << "\n";
        status = 1;
      }
    }
    std::cout << dump_json(app::table_json(app::command_table(), probes)) << "\n";
  }
  std::filesystem::remove_all(home);
  return status;
}
