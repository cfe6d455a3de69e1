#include "host/gtk/page_scheme.h"

#include <webkit2/webkit2.h>

#include "app/config/config.h"
#include "core/glib_holders.h"

namespace ovmail::host::gtk {

std::optional<std::string> page_address(std::string_view relative) {
  // A scheme ends at the first ':' that comes before any '/', '?' or '#'.
  auto end = relative.find_first_of(":/?#");
  if (end != std::string_view::npos && relative[end] == ':') return std::nullopt;
  if (relative.starts_with("//") || relative.find('\\') != std::string_view::npos) {
    return std::nullopt;
  }
  while (relative.starts_with('/')) relative.remove_prefix(1);
  return std::string(kPageRoot) + std::string(relative);
}

bool is_page_address(std::string_view uri) { return uri.starts_with(kPageRoot); }

namespace {

void finish_not_found(WebKitURISchemeRequest* request) {
  glib::ErrorPtr error;
  g_set_error_literal(error.out(), G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found");
  webkit_uri_scheme_request_finish_error(request, *error.out());
}

void serve(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  if (!uri || !is_page_address(uri) ||
      (method && g_strcmp0(method, "GET") != 0 && g_strcmp0(method, "HEAD") != 0)) {
    finish_not_found(request);
    return;
  }
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path.empty() || path == "/") path = "/index.html";
  auto bytes = app::embedded_file(path);
  if (!bytes) {
    finish_not_found(request);
    return;
  }
  const gssize size = static_cast<gssize>(bytes->size());
  auto* owned = new std::string(std::move(*bytes));
  GBytes* data = g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer text) { delete static_cast<std::string*>(text); },
      owned);
  glib::GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(data));
  g_bytes_unref(data);
  glib::GObjectPtr<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), size));
  std::string type(app::content_type_for(path));
  webkit_uri_scheme_response_set_content_type(response.get(), type.c_str());
  webkit_uri_scheme_response_set_status(response.get(), 200, nullptr);
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace

void register_page_scheme(WebKitWebContext* context) {
  const std::string scheme(kPageScheme);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
}

}  // namespace ovmail::host::gtk
