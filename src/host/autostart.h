#pragma once

#include <filesystem>

namespace ovmail::host {

// Start with the session on Linux: an XDG autostart entry that launches the desktop program
// with "--minimized".

// $XDG_CONFIG_HOME (else ~/.config) / "autostart" / "fr.orvelo.mail2.desktop".
std::filesystem::path autostart_entry_path();

// Whether the entry is there and not hidden. Throws ovmail::Error with the system's text when
// it exists but cannot be read.
bool autostart_entry_enabled();

// Writes the entry for `program`, or removes it (a missing entry is no failure). Throws
// ovmail::Error with the system's text.
void set_autostart_entry(bool on, const std::filesystem::path& program);

// The desktop program, "orvelo-mail", beside the running executable.
std::filesystem::path desktop_program();

}  // namespace ovmail::host
