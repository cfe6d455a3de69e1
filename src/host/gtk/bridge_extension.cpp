// Loaded by WebKit into every web process of the program. It gives the page its bridge,
// window.webkit.messageHandlers.ovmail.postMessage(body) -> Promise of a JSON text, and gives
// it only to the top-level document of the program's own pages: frames (a message's HTML
// among them) have no bridge, and a frame of another origin cannot reach its parent's.
// Each call becomes one user message "ovmail" to the program, whose reply resolves the
// promise.
#include <webkit2/webkit-web-extension.h>

#include <string_view>

#include "host/gtk/page_scheme.h"

namespace {

using ovmail::host::gtk::kPageRoot;
constexpr const char* kMessageName = "ovmail";

WebKitWebExtension* g_extension = nullptr;

bool is_page_address(const char* uri) {
  return uri && std::string_view(uri).starts_with(kPageRoot);
}

struct PendingCall {
  JSCValue* resolve;
  JSCValue* reject;
};

void settle(JSCValue* function, const char* text) {
  if (JSCValue* answer = jsc_value_function_call(function, G_TYPE_STRING, text, G_TYPE_NONE)) {
    g_object_unref(answer);
  }
}

void on_reply(GObject* source, GAsyncResult* result, gpointer data) {
  auto* call = static_cast<PendingCall*>(data);
  GError* error = nullptr;
  WebKitUserMessage* reply =
      webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, &error);
  GVariant* text = reply ? webkit_user_message_get_parameters(reply) : nullptr;
  if (text && g_variant_is_of_type(text, G_VARIANT_TYPE_STRING)) {
    settle(call->resolve, g_variant_get_string(text, nullptr));
  } else {
    settle(call->reject, error ? error->message : "no answer");
  }
  if (error) g_error_free(error);
  if (reply) g_object_unref(reply);
  g_object_unref(call->resolve);
  g_object_unref(call->reject);
  delete call;
}

// Called by the page's postMessage with the body as JSON text and the promise's two functions.
void post(const char* body, JSCValue* resolve, JSCValue* reject, gpointer page_id) {
  WebKitWebPage* page = webkit_web_extension_get_page(g_extension, GPOINTER_TO_SIZE(page_id));
  // The document may have changed since the bridge was given: ask again.
  if (!page || !is_page_address(webkit_web_page_get_uri(page)) || !body) {
    settle(reject, "bridge refused");
    return;
  }
  auto* call = new PendingCall{JSC_VALUE(g_object_ref(resolve)), JSC_VALUE(g_object_ref(reject))};
  webkit_web_page_send_message_to_view(
      page, webkit_user_message_new(kMessageName, g_variant_new_string(body)), nullptr, on_reply,
      call);
}

constexpr const char* kInstall = R"js(
(function (post) {
  const handler = Object.freeze({
    postMessage(body) {
      return new Promise((resolve, reject) => post(JSON.stringify(body), resolve, reject));
    },
  });
  Object.defineProperty(window, 'webkit', {
    value: Object.freeze({ messageHandlers: Object.freeze({ ovmail: handler }) }),
  });
})
)js";

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame,
                              gpointer) {
  if (!webkit_frame_is_main_frame(frame) || !is_page_address(webkit_frame_get_uri(frame))) return;
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
  JSCValue* native = jsc_value_new_function(
      context, nullptr, G_CALLBACK(post), GSIZE_TO_POINTER(webkit_web_page_get_id(page)), nullptr,
      G_TYPE_NONE, 3, G_TYPE_STRING, JSC_TYPE_VALUE, JSC_TYPE_VALUE);
  JSCValue* install = jsc_context_evaluate(context, kInstall, -1);
  if (JSCValue* done = jsc_value_function_call(install, JSC_TYPE_VALUE, native, G_TYPE_NONE)) {
    g_object_unref(done);
  }
  g_object_unref(install);
  g_object_unref(native);
  g_object_unref(context);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  g_extension = extension;
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                   G_CALLBACK(on_window_object_cleared), nullptr);
}
