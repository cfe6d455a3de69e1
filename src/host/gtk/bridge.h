#pragma once

#include <string>
#include <string_view>

typedef struct _WebKitUserMessage WebKitUserMessage;

namespace ovmail::host::gtk {

struct PageWindow;

// The host's side of the page's bridge. A message carries one JSON body:
//   {command, args}  a back-end command, from any window;
//   {emit, payload}  an event of the page to every window;
//   {window: op, ...} a window, dialog or opener operation, granted by the window's label.
// Its reply is the JSON text {"ok":true,"value":...} or {"ok":false,"error":"..."}.
void handle_bridge_message(PageWindow& window, WebKitUserMessage* message);

// The reply texts.
std::string ok_envelope(std::string_view value_json);
std::string error_envelope(std::string_view error_json);

}  // namespace ovmail::host::gtk
