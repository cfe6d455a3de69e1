#pragma once

#include <filesystem>

namespace ovmail {

// The user's profile folder: $HOME, else the password database; empty when neither answers.
std::filesystem::path home_dir();

// ".ovmail" in the profile folder, or the relative ".ovmail" without one. Worked out at each
// call so that a changed HOME (tests) takes effect.
std::filesystem::path data_dir();

// The folder of the newer files: data_dir() / "ovmail2".
std::filesystem::path data2_dir();

}  // namespace ovmail
