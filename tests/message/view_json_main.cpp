// Prints the MessageView of each message file given, as the golden files hold it: written into
// FILE.json next to FILE.eml. Used by scripts/update-goldens only.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "message/view.h"

int main(int argc, char** argv) {
  int status = 0;
  for (int i = 1; i < argc; ++i) {
    const std::filesystem::path eml = argv[i];
    std::ifstream in(eml, std::ios::binary);
    std::stringstream raw;
    raw << in.rdbuf();
    try {
      const std::string json =
          ovmail::message::to_json(ovmail::message::build_message_view(raw.str())).dump(2) + "\n";
      std::ofstream(std::filesystem::path(eml).replace_extension(".json"), std::ios::binary)
          << json;
    } catch (const std::exception& error) {
      std::cerr << eml.string() << ": " << error.what() << "\n";
      status = 1;
    }
  }
  return status;
}
