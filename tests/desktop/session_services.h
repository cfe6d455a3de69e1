#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "eventually.h"

typedef struct _GVariant GVariant;

namespace ovmail::desktoptest {

using namespace std::chrono_literals;

// The services a desktop session offers the program, on the session bus of with_session.sh.

// One object with one interface under a well-known bus name, served on a thread of its own.
class BusService {
 public:
  // Answers a method call (nothing: an empty reply) or a property read. Run on the service's
  // thread.
  using Call = std::function<GVariant*(const std::string& sender, const std::string& method,
                                       GVariant* parameters)>;
  using Property = std::function<GVariant*(const std::string& name)>;

  BusService(const std::string& name, const std::string& path, const std::string& xml, Call call,
             Property property);
  ~BusService();
  BusService(const BusService&) = delete;
  BusService& operator=(const BusService&) = delete;

  void emit(const std::string& signal, GVariant* parameters);

 private:
  struct State;
  std::unique_ptr<State> m_state;
};

// A StatusNotifierItem host as a desktop shell offers it: the watcher that tray icons register
// with. While it lives, the session has a tray.
class TrayWatcher {
 public:
  TrayWatcher();
  ~TrayWatcher();
  // The bus name and object path of the first icon that registers, waiting for it.
  std::optional<std::pair<std::string, std::string>> wait_for_item(
      std::chrono::milliseconds limit = kWaitLimit);

 private:
  struct Items;
  std::shared_ptr<Items> m_items;
  std::unique_ptr<BusService> m_service;
};

// Chooses the entry with this label in the icon's menu, as a click in the shell's menu does:
// through the menu the icon exports over D-Bus. False when there is no such entry.
bool choose_tray_entry(const std::string& service, const std::string& item_path,
                       const std::string& label);

// A notification service as a desktop shell offers it (with actions and body markup), which
// keeps what it is asked to show and numbers the notifications from 1.
class NotificationServer {
 public:
  struct Shown {
    unsigned id = 0;
    std::string app_name, icon, summary, body;
    std::vector<std::string> actions;
    std::string desktop_entry;
    std::string sound_name;
    bool suppress_sound = false;
  };
  NotificationServer();
  // A service with these capabilities instead (one without "body-markup" shows bodies as sent).
  explicit NotificationServer(std::vector<std::string> capabilities);
  ~NotificationServer();
  // The first notification shown, waiting for it.
  std::optional<Shown> wait_for_notification(std::chrono::milliseconds limit = kWaitLimit);
  // The first notification shown that `matches`, waiting for it.
  std::optional<Shown> wait_for_notification(const std::function<bool(const Shown&)>& matches,
                                             std::chrono::milliseconds limit = kWaitLimit);
  // Every notification shown so far, in order.
  std::vector<Shown> shown() const;
  // The user clicks the notification: the shell invokes its default action and closes it.
  void activate(unsigned id);
  // A service slow to answer: while held, each Notify call is kept until release(), or 20 s at
  // most (before the bus gives up on it), which ends the holding.
  void hold_answers();
  void release();
  bool holding() const;

 private:
  struct Log;
  std::shared_ptr<Log> m_log;
  std::unique_ptr<BusService> m_service;
};

}  // namespace ovmail::desktoptest
