/*
 * Handles file drags in both directions for a PageWindow. For incoming drags, four handlers on the
 * web view share the window's drop state. The first motion of a new drag context fetches its
 * text/uri-list data, the data handler turns the URIs into local paths and reports "enter" or
 * "drop", and later motions report "over". A leave is reported only from a task posted to the main
 * loop, and only if no drop has cleared the pending flag first. For outgoing drags, start_drag_out
 * checks each file, builds file URIs, and starts a GTK drag from an invisible widget whose signal
 * handlers own a DragOut record until the drag ends.
 */
#include "host/gtk/drag.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>

#include "core/base64.h"
#include "core/error.h"
#include "core/glib_holders.h"
#include "core/guard.h"
#include "core/json.h"
#include "host/gtk/gtk_host.h"
#include "host/gtk/page_window.h"

namespace ovmail::host::gtk {
namespace {

// Atoms are interned by GDK, so offers_files can compare them by identity.
GdkAtom uri_list() { return gdk_atom_intern_static_string("text/uri-list"); }

// A drag without a URI-list target, such as text or a page element, makes every incoming handler
// return FALSE, which leaves that drag to the web view.
bool offers_files(GdkDragContext* context) {
  for (GList* target = gdk_drag_context_list_targets(context); target; target = target->next) {
    if (GDK_POINTER_TO_ATOM(target->data) == uri_list()) return true;
  }
  return false;
}

// The paths sent are whatever window.drop holds at this moment, so the type and the path list
// always go out together in one event.
void report(PageWindow& window, const char* type) {
  Json payload = Json::object();
  payload["type"] = type;
  payload["paths"] = window.drop.paths;
  window.host.deliver(window, "window-file-drop", dump_json(payload));
}

// Returning TRUE after gdk_drag_status claims the drag from the web view and accepts it as a copy.
gboolean on_motion(GtkWidget* view, GdkDragContext* context, int, int, guint time, gpointer data) {
  auto& window = *static_cast<PageWindow*>(data);
  if (!offers_files(context)) return FALSE;
  guarded("drag motion", [&] {
    window.drop.leave_pending = false;
    // The context pointer identifies the drag. A context not seen before starts over with fresh
    // state and fetches the data, so "enter" is reported from on_data. Any later motion of the
    // same drag reports "over".
    if (window.drop.context != context) {
      // A new drag: its paths come with the data, and "enter" with them.
      window.drop = {context, false, false, {}};
      gtk_drag_get_data(view, context, uri_list(), time);
    } else {
      report(window, "over");
    }
  });
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  return TRUE;
}

void on_leave(GtkWidget*, GdkDragContext* context, guint, gpointer data) {
  auto& window = *static_cast<PageWindow*>(data);
  // A leave for a context other than the tracked one is ignored.
  if (window.drop.context != context) return;
  // GTK leaves before each drop: "leave" is reported only when no drop follows at once.
  window.drop.leave_pending = true;
  guarded("drag leave", [&] {
    // The task captures the host and the label rather than the window pointer, because the window
    // may be destroyed before the task runs. find resolves the label again at that point.
    window.host.post_to_main([&host = window.host, label = window.label] {
      PageWindow* still = host.find(label);
      if (!still || !still->drop.leave_pending) return;
      report(*still, "leave");
      // Clearing the state makes the next motion count as a new drag.
      still->drop = {};
    });
  });
}

gboolean on_drop(GtkWidget* view, GdkDragContext* context, int, int, guint time, gpointer data) {
  auto& window = *static_cast<PageWindow*>(data);
  if (!offers_files(context)) return FALSE;
  // Setting the context here also covers a drop whose motions never fetched data, so on_data
  // accepts the answer.
  window.drop.context = context;
  window.drop.dropping = true;
  window.drop.leave_pending = false;
  // The answer arrives in on_data, which sees dropping set, reports "drop" and finishes the drag.
  gtk_drag_get_data(view, context, uri_list(), time);
  return TRUE;
}

void on_data(GtkWidget* view, GdkDragContext* context, int, int, GtkSelectionData* selection, guint,
             guint time, gpointer data) {
  auto& window = *static_cast<PageWindow*>(data);
  if (window.drop.context != context) return;
  // Stopping the emission keeps the web view's own handler from receiving the file data, so files
  // never reach the page directly.
  g_signal_stop_emission_by_name(view, "drag-data-received");
  // The paths are rebuilt from each data answer, so a drop replaces the paths gathered at enter.
  window.drop.paths.clear();
  guarded("drag data", [&] {
    std::unique_ptr<char*, decltype(&g_strfreev)> uris(gtk_selection_data_get_uris(selection),
                                                       &g_strfreev);
    for (char** uri = uris.get(); uri && *uri; ++uri) {
      // A URI that is not a local file URI, such as an http link, gives null and is skipped.
      glib::CharsPtr path(g_filename_from_uri(*uri, nullptr, nullptr));
      if (path) window.drop.paths.emplace_back(path.get());
    }
  });
  if (window.drop.dropping) {
    guarded("drop", [&] { report(window, "drop"); });
    // The drop counts as successful only when at least one local path was found. The FALSE
    // argument means the source is not asked to delete anything, since the action is a copy.
    gtk_drag_finish(context, !window.drop.paths.empty(), FALSE, time);
    window.drop = {};
  } else {
    guarded("drag enter", [&] { report(window, "enter"); });
  }
}

// The record for one outgoing drag. After the drag starts, it is owned by the drag-end handler.
// failed is set by drag-failed before drag-end reads it, and source is the invisible widget that
// carries the drag.
struct DragOut {
  std::vector<std::string> uris;
  glib::GObjectPtr<GdkPixbuf> icon;
  std::function<void(std::string)> done;
  bool failed = false;
  GtkWidget* source = nullptr;
};

// "" gives no icon. A PNG data URL is decoded and fed to a pixbuf loader. Any other string is read
// as an image file scaled to 64×64. A failed decode, write or file load gives a null pixbuf, and
// the drag then has no icon.
glib::GObjectPtr<GdkPixbuf> load_icon(const std::string& icon) {
  constexpr std::string_view kDataPrefix = "data:image/png;base64,";
  if (icon.empty()) return {};
  glib::GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new());
  bool written = false;
  if (std::string_view(icon).starts_with(kDataPrefix)) {
    const auto bytes = base64_decode(std::string_view(icon).substr(kDataPrefix.size()));
    written = bytes &&
              gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(bytes->data()),
                                      bytes->size(), nullptr);
  } else {
    return glib::GObjectPtr<GdkPixbuf>(
        gdk_pixbuf_new_from_file_at_size(icon.c_str(), 64, 64, nullptr));
  }
  // The loader is closed even when the write failed, so it is never released while still open.
  if (!gdk_pixbuf_loader_close(loader.get(), nullptr) || !written) return {};
  // The pixbuf belongs to the loader, which is released on return, so it is held here through
  // borrow.
  return glib::GObjectPtr<GdkPixbuf>::borrow(gdk_pixbuf_loader_get_pixbuf(loader.get()));
}

}  // namespace

// The window's address is the signal data for all four handlers. The host disconnects handlers by
// that address before the window goes away.
void watch_file_drops(PageWindow& window) {
  g_signal_connect(window.view, "drag-motion", G_CALLBACK(on_motion), &window);
  g_signal_connect(window.view, "drag-leave", G_CALLBACK(on_leave), &window);
  g_signal_connect(window.view, "drag-drop", G_CALLBACK(on_drop), &window);
  g_signal_connect(window.view, "drag-data-received", G_CALLBACK(on_data), &window);
}

void start_drag_out(PageWindow&, const std::vector<std::string>& items, const std::string& icon,
                    std::function<void(std::string outcome)> done) {
  // Owned here until the drag's signals own it: a path that throws leaves nothing behind.
  auto owned = std::make_unique<DragOut>(DragOut{{}, load_icon(icon), std::move(done)});
  for (const auto& item : items) {
    std::error_code ec;
    // A missing path or a path that is not a regular file, such as a folder, throws before any GTK
    // object exists. The unique_ptr then frees the record, and done is never called.
    if (!std::filesystem::is_regular_file(item, ec)) throw Error("Fichier introuvable : " + item);
    const std::filesystem::path absolute = std::filesystem::absolute(item, ec);
    if (ec) throw Error("Fichier introuvable : " + item);
    glib::CharsPtr uri(g_filename_to_uri(absolute.c_str(), nullptr, nullptr));
    // A path that cannot be turned into a URI is left out of the drag.
    if (uri) owned->uris.emplace_back(uri.get());
  }
  // From here the record is owned by the drag-end handler, or it is freed below if the drag cannot
  // begin.
  DragOut* drag = owned.release();
  // A widget of its own carries the drag, so that the web view's drag handling stays out of it.
  drag->source = gtk_invisible_new();
  g_signal_connect(drag->source, "drag-data-get",
                   G_CALLBACK(+[](GtkWidget*, GdkDragContext*, GtkSelectionData* selection, guint,
                                  guint, gpointer data) {
                     auto* drag = static_cast<DragOut*>(data);
                     guarded("drag data get", [&] {
                       std::vector<char*> uris;
                       // GTK expects a null-terminated array of char pointers. These point into
                       // drag->uris, which outlives this handler.
                       for (auto& uri : drag->uris) uris.push_back(uri.data());
                       uris.push_back(nullptr);
                       gtk_selection_data_set_uris(selection, uris.data());
                     });
                   }),
                   drag);
  g_signal_connect(drag->source, "drag-failed",
                   G_CALLBACK(+[](GtkWidget*, GdkDragContext*, GtkDragResult, gpointer data) {
                     // drag-failed comes before drag-end, which turns this flag into "cancelled".
                     // Returning FALSE leaves the failure to GTK's default handling.
                     static_cast<DragOut*>(data)->failed = true;
                     return FALSE;
                   }),
                   drag);
  g_signal_connect(
      drag->source, "drag-end", G_CALLBACK(+[](GtkWidget* source, GdkDragContext*, gpointer data) {
        // Taking ownership frees the record once done has run, whatever done does.
        std::unique_ptr<DragOut> drag(static_cast<DragOut*>(data));
        guarded("drag end", [&] { drag->done(drag->failed ? "cancelled" : "dropped"); });
        // The invisible widget is destroyed from an idle source, not inside its own "drag-end"
        // emission.
        g_idle_add(
            [](gpointer widget) -> gboolean {
              gtk_widget_destroy(GTK_WIDGET(widget));
              return G_SOURCE_REMOVE;
            },
            source);
      }),
      drag);
  GtkTargetList* targets = gtk_target_list_new(nullptr, 0);
  gtk_target_list_add_uri_targets(targets, 0);
  // The current event ties the drag to the input event being handled. It may be null outside event
  // handling, hence the check before freeing it.
  GdkEvent* event = gtk_get_current_event();
  GdkDragContext* context =
      gtk_drag_begin_with_coordinates(drag->source, targets, GDK_ACTION_COPY, 1, event, -1, -1);
  if (event) gdk_event_free(event);
  gtk_target_list_unref(targets);
  // No drag-end will follow when the drag fails to begin, so the cleanup happens here. done is
  // moved out first, so it runs after the widget and the record are gone.
  if (!context) {
    auto finish = std::move(drag->done);
    gtk_widget_destroy(drag->source);
    delete drag;
    finish("cancelled");
    return;
  }
  // Hot spot 0,0 puts the icon's top-left corner at the pointer.
  if (drag->icon) gtk_drag_set_icon_pixbuf(context, drag->icon.get(), 0, 0);
}

}  // namespace ovmail::host::gtk
