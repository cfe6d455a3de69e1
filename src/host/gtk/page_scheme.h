#pragma once

#include <optional>
#include <string>
#include <string_view>

typedef struct _WebKitWebContext WebKitWebContext;

namespace ovmail::host::gtk {

// The page's files are served from one custom scheme, one origin for every window.
inline constexpr std::string_view kPageScheme = "ovmail";
inline constexpr std::string_view kPageRoot = "ovmail://app/";

// Message bodies come from a scheme of their own: another origin than the page's, that serves
// the frame document and its scripts only (app/config/message_frame.h).
inline constexpr std::string_view kFrameScheme = "ovmail-frame";

// The full address of a page address relative to the page ("index.html?settings=1"); nothing
// for an address that leaves the page's origin (another scheme, another host).
std::optional<std::string> page_address(std::string_view relative);

// Whether `uri` is one of the page's own addresses.
bool is_page_address(std::string_view uri);

// Serves the embedded files under kPageRoot, and the message frames' origin under kFrameScheme,
// both schemes registered as secure.
void register_page_scheme(WebKitWebContext* context);

}  // namespace ovmail::host::gtk
