/*
 * Serves the program's page and the message frames from two custom WebKit schemes.
 * register_page_scheme hooks serve and serve_frame into the context and marks both schemes secure.
 * Each request is checked for its origin and for a read method; any other request, or a path with
 * no file behind it, is finished as not found. A found file goes out as a memory stream whose
 * bytes the response owns, typed by its path, and for frame HTML with the frame document's content
 * policy. page_address and is_page_address build and recognise addresses under kPageRoot.
 */
#include "host/gtk/page_scheme.h"

#include <webkit2/webkit2.h>

#include "app/config/config.h"
#include "app/config/message_frame.h"
#include "core/glib_holders.h"

namespace ovmail::host::gtk {

// Example: in "index.html?settings=1" the first of ":/?#" is the '?' at 10, so the text is kept
// and becomes kPageRoot followed by it; in "mailto:x" the ':' comes first and nothing is answered.
std::optional<std::string> page_address(std::string_view relative) {
  // A scheme ends at the first ':' that comes before any '/', '?' or '#'.
  auto end = relative.find_first_of(":/?#");
  // A ':' after a '/', '?' or '#', as in "a/b:c", is part of the path and passes.
  if (end != std::string_view::npos && relative[end] == ':') return std::nullopt;
  // "//x" would name another host; any backslash is refused outright.
  if (relative.starts_with("//") || relative.find('\\') != std::string_view::npos) {
    return std::nullopt;
  }
  while (relative.starts_with('/')) relative.remove_prefix(1);
  return std::string(kPageRoot) + std::string(relative);
}

// A prefix match: anything that begins with the root string counts, whatever follows.
bool is_page_address(std::string_view uri) { return uri.starts_with(kPageRoot); }

namespace {

// Every refusal in this file ends here, with G_IO_ERROR_NOT_FOUND.
void finish_not_found(WebKitURISchemeRequest* request) {
  glib::ErrorPtr error;
  g_set_error_literal(error.out(), G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found");
  webkit_uri_scheme_request_finish_error(request, *error.out());
}

// A request with no method counts as a read; any other method, such as POST, is refused by the
// callers.
bool is_read(WebKitURISchemeRequest* request) {
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  return !method || g_strcmp0(method, "GET") == 0 || g_strcmp0(method, "HEAD") == 0;
}

// Answers `bytes` with the content type of `path`, and the content policy when there is one.
void finish(WebKitURISchemeRequest* request, const std::string& path, std::string bytes,
            const std::string& policy = {}) {
  // The size is taken before the move below empties `bytes`.
  const gssize size = static_cast<gssize>(bytes.size());
  // The text goes to the heap so the GBytes points at its buffer without a copy; the free function
  // deletes the string when the last reference to the bytes goes.
  auto* owned = new std::string(std::move(bytes));
  GBytes* data = g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer text) { delete static_cast<std::string*>(text); },
      owned);
  glib::GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(data));
  // The stream keeps its own reference to the bytes, so this one is dropped at once.
  g_bytes_unref(data);
  glib::GObjectPtr<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), size));
  std::string type(app::content_type_for(path));
  webkit_uri_scheme_response_set_content_type(response.get(), type.c_str());
  webkit_uri_scheme_response_set_status(response.get(), 200, nullptr);
  // Only serve_frame passes a policy; serve's files go without the header.
  if (!policy.empty()) {
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
    // The response takes the headers over.
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);
  }
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void serve(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  // Another host of the scheme, or a method that is not a read, is answered not found.
  if (!uri || !is_page_address(uri) || !is_read(request)) {
    finish_not_found(request);
    return;
  }
  std::string path = webkit_uri_scheme_request_get_path(request);
  // The bare root maps to the page's entry document.
  if (path.empty() || path == "/") path = "/index.html";
  auto bytes = app::embedded_file(path);
  if (!bytes) {
    finish_not_found(request);
    return;
  }
  finish(request, path, std::move(*bytes));
}

void serve_frame(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  // A frame address must begin with the frame origin followed by '/'.
  const std::string root = std::string(app::kFrameOriginInPage) + "/";
  if (!uri || !std::string_view(uri).starts_with(root) || !is_read(request)) {
    finish_not_found(request);
    return;
  }
  const std::string path = webkit_uri_scheme_request_get_path(request);
  auto bytes = app::frame_origin_file(path);
  if (!bytes) {
    finish_not_found(request);
    return;
  }
  // Only HTML documents get the frame's content policy; scripts and other files go without it.
  finish(request, path, std::move(*bytes),
         path.ends_with(".html") ? app::frame_document_policy() : std::string());
}

}  // namespace

void register_page_scheme(WebKitWebContext* context) {
  const std::string scheme(kPageScheme);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve, nullptr, nullptr);
  const std::string frames(kFrameScheme);
  webkit_web_context_register_uri_scheme(context, frames.c_str(), serve_frame, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Both schemes are marked secure with WebKit's security manager.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_secure(security, frames.c_str());
}

}  // namespace ovmail::host::gtk
