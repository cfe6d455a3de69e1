#include "host/gtk/bridge.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>

#include "app/config/config.h"
#include "app/dispatcher.h"
#include "core/error.h"
#include "core/glib_holders.h"
#include "core/json.h"
#include "host/gtk/access_list.h"
#include "host/gtk/dialogs.h"
#include "host/gtk/drag.h"
#include "host/gtk/gtk_host.h"
#include "host/gtk/page_scheme.h"
#include "host/gtk/page_window.h"

namespace ovmail::host::gtk {

std::string ok_envelope(std::string_view value_json) {
  return "{\"ok\":true,\"value\":" + std::string(value_json) + "}";
}

std::string error_envelope(std::string_view error_json) {
  return "{\"ok\":false,\"error\":" + std::string(error_json) + "}";
}

namespace {

// Answers the page once: with a JSON value, or with an error text written as a JSON string.
// Callable from any thread; the reply itself leaves from the main thread.
using Answer = std::function<void(bool ok, std::string json)>;

Answer answer_for(GtkHost& host, WebKitUserMessage* message) {
  auto held = std::make_shared<glib::GObjectPtr<WebKitUserMessage>>(
      glib::GObjectPtr<WebKitUserMessage>::borrow(message));
  return [&host, held](bool ok, std::string json) {
    host.post_to_main([held, envelope = ok ? ok_envelope(json) : error_envelope(json)] {
      webkit_user_message_send_reply(
          held->get(), webkit_user_message_new("ovmail", g_variant_new_string(envelope.c_str())));
    });
  };
}

std::string text_field(const Json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) {
    throw Error("invalid bridge message: `" + std::string(key) + "` must be a text");
  }
  return it->get<std::string>();
}

int size_field(const Json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_number_integer() || *it < 0 || *it > 100000) {
    throw Error("invalid bridge message: `" + std::string(key) + "` must be a size");
  }
  return it->get<int>();
}

bool flag_field(const Json& body, const char* key) {
  auto it = body.find(key);
  return it != body.end() && it->is_boolean() && it->get<bool>();
}

void run_command(PageWindow& window, const Json& body, Answer answer) {
  app::Call call;
  call.command = text_field(body, "command");
  auto args = body.find("args");
  if (args != body.end())
    call.args_json = args->is_string() ? args->get<std::string>() : dump_json(*args);
  call.window = window.label;
  call.reply = std::move(answer);
  app::handle_call(window.host.app(), std::move(call));
}

void emit_event(PageWindow& window, const Json& body, Answer answer) {
  std::string name = text_field(body, "emit");
  if (!platform::valid_event_name(name)) throw Error("invalid event name");
  auto payload = parse_json(text_field(body, "payload"));
  if (!payload) throw Error("invalid JSON payload");
  window.host.emit(name, dump_json(*payload));
  answer(true, "null");
}

// The window operations, each answering exactly once (now, or when the user has answered).
using Operation = void (*)(PageWindow& window, const Json& body, Answer& answer);

const std::pair<std::string_view, Operation> kOperations[] = {
    {"create",
     [](PageWindow& w, const Json& b, Answer& answer) {
       platform::WindowSpec spec{text_field(b, "label"),     text_field(b, "url"),
                                 text_field(b, "title"),     size_field(b, "width"),
                                 size_field(b, "height"),    size_field(b, "minWidth"),
                                 size_field(b, "minHeight"), flag_field(b, "fileDrop")};
       w.host.create_window(spec, {w.label, {}});
       answer(true, "null");
     }},
    {"focus",
     [](PageWindow& w, const Json& b, Answer& answer) {
       std::string label = text_field(b, "label");
       bool found = w.host.show_window(label);
       w.host.unminimize_window(label);
       w.host.focus_window(label);
       answer(true, found ? "true" : "false");
     }},
    {"exists",
     [](PageWindow& w, const Json& b, Answer& answer) {
       answer(true, w.host.window_exists(text_field(b, "label")) ? "true" : "false");
     }},
    {"close",
     [](PageWindow& w, const Json&, Answer& answer) {
       answer(true, "null");
       gtk_window_close(w.window);
     }},
    {"destroy",
     [](PageWindow& w, const Json&, Answer& answer) {
       answer(true, "null");
       // Not from inside the web view's own message handler.
       GtkHost& host = w.host;
       host.post_to_main([&host, label = w.label] {
         if (PageWindow* gone = host.find(label)) gtk_widget_destroy(GTK_WIDGET(gone->window));
       });
     }},
    {"set_title",
     [](PageWindow& w, const Json& b, Answer& answer) {
       gtk_window_set_title(w.window, text_field(b, "title").c_str());
       answer(true, "null");
     }},
    {"intercept_close",
     [](PageWindow& w, const Json& b, Answer& answer) {
       w.intercept_close = flag_field(b, "on");
       answer(true, "null");
     }},
    {"message_box",
     [](PageWindow& w, const Json& b, Answer& answer) {
       platform::MessageBoxSpec box{text_field(b, "message"),     text_field(b, "title"),
                                    text_field(b, "kind"),        text_field(b, "okLabel"),
                                    text_field(b, "cancelLabel"), w.label};
       show_message_box(w.window, box,
                        [answer](std::string pressed) { answer(true, dump_json(Json(pressed))); });
     }},
    {"open_external",
     [](PageWindow& w, const Json& b, Answer& answer) {
       std::string url = text_field(b, "url");
       if (!opener_allows(url)) throw Error("Adresse refusée : " + url);
       w.host.open_with_system(url);
       answer(true, "null");
     }},
    {"start_drag_out",
     [](PageWindow& w, const Json& b, Answer& answer) {
       auto items = b.find("items");
       if (items == b.end()) throw Error("invalid bridge message: `items` must be a list of texts");
       std::vector<std::string> paths;
       try {
         paths = read_text_list(*items);
       } catch (const JsonTypeError&) {
         throw Error("invalid bridge message: `items` must be a list of texts");
       }
       start_drag_out(w, paths, text_field(b, "icon"),
                      [answer](std::string outcome) { answer(true, dump_json(Json(outcome))); });
     }},
    {"app_version",
     [](PageWindow&, const Json&, Answer& answer) {
       answer(true, dump_json(Json(std::string(app::kVersion))));
     }},
};

void window_operation(PageWindow& window, const Json& body, Answer answer) {
  std::string name = text_field(body, "window");
  for (const auto& [op, run] : kOperations) {
    if (op == name) {
      run(window, body, answer);
      return;
    }
  }
  throw Error("unknown window operation `" + name + "`");
}

}  // namespace

void handle_bridge_message(PageWindow& window, WebKitUserMessage* message) {
  Answer answer = answer_for(window.host, message);
  GVariant* parameters = webkit_user_message_get_parameters(message);
  std::optional<Json> body;
  if (g_strcmp0(webkit_user_message_get_name(message), "ovmail") == 0 && parameters &&
      g_variant_is_of_type(parameters, G_VARIANT_TYPE_STRING)) {
    body = parse_json(g_variant_get_string(parameters, nullptr));
  }
  try {
    if (!body || !body->is_object()) throw Error("invalid bridge message");
    if (body->contains("command")) {
      run_command(window, *body, answer);
      return;
    }
    // The desktop's own operations are granted by window label; commands are for every window.
    const char* kind = body->contains("emit") ? "emit" : "window";
    if (!window_has_grants(window.label)) {
      throw Error("window `" + window.label + "` may not use `" + kind + "`");
    }
    if (body->contains("emit")) {
      emit_event(window, *body, answer);
    } else {
      window_operation(window, *body, answer);
    }
  } catch (const std::exception& e) {
    answer(false, dump_json(Json(std::string(e.what()))));
  }
}

}  // namespace ovmail::host::gtk
