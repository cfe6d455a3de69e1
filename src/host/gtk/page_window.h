#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/host.h"

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _GdkDragContext GdkDragContext;

namespace ovmail::host::gtk {

class GtkHost;

// One window of the program: a GtkWindow holding one web view that shows the page.
struct PageWindow {
  GtkHost& host;
  std::string label;
  GtkWindow* window = nullptr;  // owned by GTK until destroyed
  WebKitWebView* view = nullptr;
  // While on, a close request is not carried out but sent to the page.
  bool intercept_close = false;
  // Files dragged onto the window are reported to the page instead of reaching it.
  bool file_drop = false;
  struct Drop {
    GdkDragContext* context = nullptr;  // the drag being reported
    bool dropping = false;
    bool leave_pending = false;
    std::vector<std::string> paths;
  } drop;
};

// Whether the machine renders in software: no render node of a graphics card.
bool renders_in_software();

// Sets (once, before GTK starts) the switches of WebKit's engine that spare the program and its
// WebKit processes memory, GL among them where the machine renders in software; answers the names
// of the variables it set, which the applications opened for the user must not inherit.
const std::vector<std::string>& web_engine_switches();

// Creates the window of `spec` with its web view on `context`, showing `address`, and shows it.
// With `related`, the new view shares that view's web process instead of starting one.
std::unique_ptr<PageWindow> open_page_window(GtkHost& host, WebKitWebContext* context,
                                             WebKitWebView* related,
                                             const platform::WindowSpec& spec,
                                             const std::string& address);

}  // namespace ovmail::host::gtk
