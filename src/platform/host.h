#pragma once

#include "platform/desktop.h"
#include "platform/event_sink.h"
#include "platform/session.h"
#include "platform/windows.h"

namespace ovmail::platform {

// Everything the back-end asks of the desktop, as the GTK host, the loopback web host and the
// tests' fake host implement it. Plain C++ so that it stays cheap to include. A subsystem takes
// only the slices it uses; the application layer holds the whole.
class Host : public EventSink, public Desktop, public Windows, public Session {
 public:
  virtual ~Host() = default;
};

}  // namespace ovmail::platform
