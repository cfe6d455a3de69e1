#pragma once

namespace ovmail::app {

// Removes the temporary files of our own naming that a killed process left in the data folder
// (settings, key, icon) and in the cache: half-written copies, some holding sealed secrets.
// Run once at start, before the first command, by the one process that owns the data folder.
// Silent: a file that cannot be removed stays for the next start.
void remove_stale_temporary_files();

}  // namespace ovmail::app
