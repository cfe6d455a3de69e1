#include "app/config/message_frame.h"

#include <cstdlib>
#include <cstring>

#include "app/config/config.h"

namespace ovmail::app {
namespace {

constexpr std::string_view kFrameDocument = "/frame.html";
constexpr std::string_view kFrameScript = "/assets/frame.js";

// Only for the tests that show what a script of a mail could reach without the frame's policy;
// never set by the program.
bool policy_removed() {
  const char* value = std::getenv("OVMAIL_TEST_NO_FRAME_POLICY");
  return value && std::strcmp(value, "1") == 0;
}

}  // namespace

std::optional<std::string> frame_origin_file(std::string_view path) {
  if (path != kFrameDocument && path != kFrameScript) return std::nullopt;
  auto bytes = embedded_file(path);
  if (!bytes || path != kFrameDocument || !policy_removed()) return bytes;
  // The frame's script then leaves out the mail's own policy too.
  const std::string_view head = "<head>";
  const auto at = bytes->find(head);
  if (at != std::string::npos) {
    bytes->insert(at + head.size(), R"(<meta name="ovmail-frame-policy" content="off">)");
  }
  return bytes;
}

std::string frame_document_policy() {
  if (policy_removed()) return {};
  return "default-src 'none'; script-src 'self'; img-src data: cid: https: http:; "
         "style-src 'unsafe-inline' https: http:; font-src data: https: http:; "
         "media-src data: https: http:; form-action 'none'; base-uri 'none'";
}

std::string with_frame_origin(std::string page, std::string_view origin) {
  for (auto at = page.find(kFrameOriginInPage); at != std::string::npos;
       at = page.find(kFrameOriginInPage, at + origin.size())) {
    page.replace(at, kFrameOriginInPage.size(), origin);
  }
  return page;
}

}  // namespace ovmail::app
