#pragma once

#include <optional>
#include <string>
#include <string_view>

// Message bodies are shown in frames served from an origin of their own (a second scheme in the
// desktop program, a second port in the web host): a script of a mail that got past the frame's
// content policy still finds neither the page's document nor the bridge. Both hosts serve that
// origin through these routines.
namespace ovmail::app {

// The frame origin as the built page names it; a host that serves it elsewhere puts its own
// origin in its place in the page's document.
inline constexpr std::string_view kFrameOriginInPage = "ovmail-frame://message";

// The document of a path of the frame origin: the frame document and its script, and nothing
// else of the page. Nothing for any other path.
std::optional<std::string> frame_origin_file(std::string_view path);

// The content policy the frame document is served with: its own scripts only, and no load that
// the mail's own policy (set by the page per message) could not narrow. Empty when the test-only
// switch removed it.
std::string frame_document_policy();

// The page's document with the frame origin named `origin` in place of kFrameOriginInPage.
std::string with_frame_origin(std::string page, std::string_view origin);

}  // namespace ovmail::app
