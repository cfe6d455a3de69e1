#pragma once

#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace ovmail::ai {

// The names of the models that the local model server at `url` lists, in its order. Throws
// ovmail::Error with the French text.
std::vector<std::string> ollama_models(std::string_view url, std::stop_token stop = {});

}  // namespace ovmail::ai
