#pragma once

#include <functional>
#include <string>
#include <vector>

namespace ovmail::host::gtk {

struct PageWindow;

// Files dragged onto the window are reported to its page as "window-file-drop"
// {type: "enter" | "over" | "leave" | "drop", paths}, and do not reach the page otherwise.
// Other drags (text, the page's own elements) are left to the web view.
void watch_file_drops(PageWindow& window);

// Drags existing files out of the window to other programs, with `icon` (a PNG data URL or an
// image path, "" for none) under the pointer; `done` gets "dropped" or "cancelled". Throws
// ovmail::Error when an item is no existing file.
void start_drag_out(PageWindow& window, const std::vector<std::string>& items,
                    const std::string& icon, std::function<void(std::string outcome)> done);

}  // namespace ovmail::host::gtk
