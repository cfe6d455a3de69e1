/*
 * Implements the platform host for unit tests without any desktop. The constructor starts a main
 * loop on its own thread and waits for that thread's id. Every window, tray, dialog and autostart
 * fact lives in members guarded by m_mutex. Events sent through emit and emit_to are not shown
 * anywhere: each one is recorded as a Delivery for each matching window and wakes
 * wait_for_deliveries. Desktop requests record what was asked and return the answers or failures
 * that the set_* methods prepared. User actions copy their handler under the lock and call it
 * outside the lock.
 */
#include "support/fake_host.h"

#include <algorithm>
#include <future>

#include "core/error.h"
#include "support/wait_limit.h"

namespace ovmail::testsupport {

// The initial windows are visible but not focused, and their spec holds only the label, unlike
// windows made through create_window.
FakeHost::FakeHost(std::vector<std::string> windows) {
  for (auto& label : windows) {
    WindowState state;
    state.label = label;
    // The label is copied into state.label before it is moved into the spec; in the other order,
    // state.label would get a moved-from string with an unspecified value.
    state.spec.label = std::move(label);
    m_windows.push_back(std::move(state));
  }
  // The constructor blocks on this future, so main_thread_id() already holds the loop thread's id
  // when the constructor returns.
  std::promise<std::thread::id> started;
  auto id = started.get_future();
  m_main = std::thread([this, &started] {
    started.set_value(std::this_thread::get_id());
    m_loop.run();
  });
  m_main_id = id.get();
}

FakeHost::~FakeHost() {
  // quit is called before the join; without it, run would not return and the join would wait until
  // within's limit.
  m_loop.quit();
  within("the main loop's end", [&] { m_main.join(); });
}

void FakeHost::post_to_main(std::function<void()> task) { m_loop.post(std::move(task)); }

// Blocks the caller until `task` has run on the loop thread, so a test can read the effects right
// after the call; the wait is bounded by get_within.
void FakeHost::run_on_main(const std::function<void()>& task) {
  std::promise<void> done;
  m_loop.post([&] {
    task();
    done.set_value();
  });
  auto ran = done.get_future();
  get_within("the main loop to run a task", ran);
}

// The lock is released before notify_all, so a woken wait_for_deliveries can take the lock at
// once.
void FakeHost::deliver(const std::string& window, std::string_view event,
                       const std::string& payload) {
  {
    std::lock_guard lock(m_mutex);
    m_deliveries.push_back({window, std::string(event), payload});
  }
  m_delivered.notify_all();
}

// Returns a copy so that emit can call deliver, which locks m_mutex again, without holding the
// non-recursive mutex itself.
std::vector<std::string> FakeHost::labels() const {
  std::lock_guard lock(m_mutex);
  std::vector<std::string> labels;
  for (const auto& window : m_windows) labels.push_back(window.label);
  return labels;
}

// Records one delivery per window open at the time, in window order, each with its own copy of the
// payload.
void FakeHost::emit(std::string_view event, std::string payload_json) {
  for (const auto& label : labels()) deliver(label, event, payload_json);
}

// A label with no window records nothing and raises no error.
void FakeHost::emit_to(std::string_view window_label, std::string_view event,
                       std::string payload_json) {
  for (const auto& label : labels()) {
    if (label == window_label) deliver(label, event, payload_json);
  }
}

// The caller must hold m_mutex; the pointer goes into m_windows and stays valid only until the
// vector is changed by push_back or erase.
FakeHost::WindowState* FakeHost::find_window(std::string_view label) {
  auto it = std::find_if(m_windows.begin(), m_windows.end(),
                         [&](const WindowState& w) { return w.label == label; });
  return it == m_windows.end() ? nullptr : &*it;
}

bool FakeHost::window_exists(std::string_view label) {
  std::lock_guard lock(m_mutex);
  return find_window(label) != nullptr;
}

void FakeHost::create_window(const WindowSpec& spec, const platform::Caller& opener) {
  std::lock_guard lock(m_mutex);
  // Duplicate labels are refused before anything changes, so a failed call leaves the window list
  // as it was.
  if (find_window(spec.label)) throw Error("a window labelled `" + spec.label + "` already exists");
  WindowState state;
  state.label = spec.label;
  // A created window starts focused and visible, by the default of WindowState; this differs from
  // the initial windows.
  state.focused = true;
  state.spec = spec;
  state.opener = std::string(opener.label);
  state.opener_instance = std::string(opener.instance);
  m_windows.push_back(std::move(state));
}

// Applies `change` to the window, when there is one.
template <class Change>
static bool change_window(FakeHost::WindowState* window, Change change) {
  if (!window) return false;
  change(*window);
  return true;
}

bool FakeHost::show_window(std::string_view label) {
  std::lock_guard lock(m_mutex);
  return change_window(find_window(label), [](WindowState& w) { w.visible = true; });
}

bool FakeHost::hide_window(std::string_view label) {
  std::lock_guard lock(m_mutex);
  // Hiding also drops focus; show_window does not give focus back.
  return change_window(find_window(label), [](WindowState& w) {
    w.visible = false;
    w.focused = false;
  });
}

bool FakeHost::minimize_window(std::string_view label) {
  std::lock_guard lock(m_mutex);
  // Minimizing drops focus; unminimizing leaves focus as it is.
  return change_window(find_window(label), [](WindowState& w) {
    w.minimized = true;
    w.focused = false;
  });
}

bool FakeHost::unminimize_window(std::string_view label) {
  std::lock_guard lock(m_mutex);
  return change_window(find_window(label), [](WindowState& w) { w.minimized = false; });
}

bool FakeHost::focus_window(std::string_view label) {
  std::lock_guard lock(m_mutex);
  return change_window(find_window(label), [](WindowState& w) { w.focused = true; });
}

void FakeHost::print_window(std::string_view label) {
  std::lock_guard lock(m_mutex);
  // A prepared failure is thrown before the lookup, so it applies even to unknown labels, and no
  // print is counted.
  if (m_print_failure) throw Error(*m_print_failure);
  if (!change_window(find_window(label), [](WindowState& w) { ++w.prints; })) {
    throw Error("no window `" + std::string(label) + "`");
  }
}

bool FakeHost::set_badge(std::string_view label, std::uint32_t count,
                         std::span<const std::uint8_t> pixels) {
  std::lock_guard lock(m_mutex);
  // The pixels are copied. An empty span leaves an empty badge, which WindowState reads as no
  // badge, while the count is still stored.
  return change_window(find_window(label), [&](WindowState& w) {
    w.badge_count = count;
    w.badge.assign(pixels.begin(), pixels.end());
  });
}

void FakeHost::create_tray(std::string tooltip, std::vector<TrayItem> items,
                           std::function<void(std::string_view id)> on_item,
                           std::function<void(const TrayIconEvent&)> on_pointer) {
  std::lock_guard lock(m_mutex);
  // A prepared failure leaves any earlier tray and its handlers in place; on success, the tooltip,
  // the items and both handlers are all replaced.
  if (m_tray_failure) throw Error(*m_tray_failure);
  m_tray = TrayState{std::move(tooltip), std::move(items)};
  m_on_tray_item = std::move(on_item);
  m_on_tray_pointer = std::move(on_pointer);
}

bool FakeHost::set_tray_tooltip(std::string_view text) {
  std::lock_guard lock(m_mutex);
  // False until a create_tray call has succeeded.
  if (!m_tray) return false;
  m_tray->tooltip = std::string(text);
  return true;
}

bool FakeHost::tray_available() {
  std::lock_guard lock(m_mutex);
  // Needs both a created tray and set_tray_shown(true); m_tray_shown starts as true.
  return m_tray.has_value() && m_tray_shown;
}

std::optional<std::filesystem::path> FakeHost::pick_folder(
    std::string_view title, const std::optional<std::filesystem::path>& start) {
  std::lock_guard lock(m_mutex);
  // Each call is recorded, and every call returns the same prepared answer until it is set again;
  // an empty answer stands for a cancelled dialog.
  m_folder_dialogs.push_back({std::string(title), start});
  return m_folder_answer;
}

// Always answers with the cancel label and records nothing.
std::string FakeHost::message_box(const MessageBoxSpec& box) { return box.cancel_label; }

std::optional<std::filesystem::path> FakeHost::pick_save_file(std::string_view file_name) {
  std::lock_guard lock(m_mutex);
  m_save_dialogs.emplace_back(file_name);
  return m_save_answer;
}

std::vector<std::filesystem::path> FakeHost::pick_open_files(std::string_view title) {
  std::lock_guard lock(m_mutex);
  m_open_files_dialogs.emplace_back(title);
  return m_open_files_answer;
}

void FakeHost::open_with_system(std::string_view target) {
  std::lock_guard lock(m_mutex);
  // A prepared failure is thrown before recording, so a refused target never shows up in opened().
  if (m_open_failure) throw Error(*m_open_failure);
  m_opened.emplace_back(target);
}

void FakeHost::notify(Notification notification) {
  std::lock_guard lock(m_mutex);
  m_notifications.push_back(std::move(notification));
}

void FakeHost::register_app_identity(std::string_view display_name,
                                     const std::filesystem::path& icon) {
  std::lock_guard lock(m_mutex);
  m_identity = {std::string(display_name), icon};
}

void FakeHost::exit(int code) {
  std::lock_guard lock(m_mutex);
  // Only the first exit code is kept; later calls do not overwrite it.
  if (!m_exit_code) m_exit_code = code;
}

// Returns a copy, so a test reads a snapshot that later changes do not touch.
std::optional<FakeHost::WindowState> FakeHost::window(std::string_view label) const {
  std::lock_guard lock(m_mutex);
  for (const auto& w : m_windows) {
    if (w.label == label) return w;
  }
  return std::nullopt;
}

void FakeHost::close_window(std::string_view label) {
  std::function<void(std::string_view)> on_closed;
  {
    std::lock_guard lock(m_mutex);
    // An unknown label removes nothing, but the closed handler is still called with that label.
    std::erase_if(m_windows, [&](const WindowState& w) { return w.label == label; });
    on_closed = m_on_window_closed;
  }
  // The handler runs on the caller's thread and outside the lock, so it may call back into
  // FakeHost.
  if (on_closed) on_closed(label);
}

void FakeHost::on_window_closed(std::function<void(std::string_view label)> on_closed) {
  std::lock_guard lock(m_mutex);
  m_on_window_closed = std::move(on_closed);
}

std::optional<FakeHost::TrayState> FakeHost::tray() const {
  std::lock_guard lock(m_mutex);
  return m_tray;
}

void FakeHost::choose_tray_item(std::string_view id) {
  std::function<void(std::string_view)> handler;
  {
    std::lock_guard lock(m_mutex);
    handler = m_on_tray_item;
  }
  // Without a registered handler this does nothing. Otherwise it runs the handler on the main loop
  // thread, with no lock held, and waits for it.
  if (handler) run_on_main([&] { handler(id); });
}

void FakeHost::point_at_tray(const TrayIconEvent& event) {
  std::function<void(const TrayIconEvent&)> handler;
  {
    std::lock_guard lock(m_mutex);
    handler = m_on_tray_pointer;
  }
  if (handler) run_on_main([&] { handler(event); });
}

std::optional<int> FakeHost::exit_code() const {
  std::lock_guard lock(m_mutex);
  return m_exit_code;
}

std::vector<std::string> FakeHost::opened() const {
  std::lock_guard lock(m_mutex);
  return m_opened;
}

std::vector<Notification> FakeHost::notifications() const {
  std::lock_guard lock(m_mutex);
  return m_notifications;
}

std::vector<FakeHost::FolderDialog> FakeHost::folder_dialogs() const {
  std::lock_guard lock(m_mutex);
  return m_folder_dialogs;
}

std::vector<std::string> FakeHost::save_dialogs() const {
  std::lock_guard lock(m_mutex);
  return m_save_dialogs;
}

std::vector<std::string> FakeHost::open_files_dialogs() const {
  std::lock_guard lock(m_mutex);
  return m_open_files_dialogs;
}

std::optional<std::pair<std::string, std::filesystem::path>> FakeHost::identity() const {
  std::lock_guard lock(m_mutex);
  return m_identity;
}

void FakeHost::set_tray_failure(std::optional<std::string> error) {
  std::lock_guard lock(m_mutex);
  m_tray_failure = std::move(error);
}

void FakeHost::set_tray_shown(bool shown) {
  std::lock_guard lock(m_mutex);
  m_tray_shown = shown;
}

void FakeHost::set_folder_answer(std::optional<std::filesystem::path> folder) {
  std::lock_guard lock(m_mutex);
  m_folder_answer = std::move(folder);
}

void FakeHost::set_save_answer(std::optional<std::filesystem::path> path) {
  std::lock_guard lock(m_mutex);
  m_save_answer = std::move(path);
}

void FakeHost::set_open_files_answer(std::vector<std::filesystem::path> paths) {
  std::lock_guard lock(m_mutex);
  m_open_files_answer = std::move(paths);
}

void FakeHost::set_open_failure(std::optional<std::string> error) {
  std::lock_guard lock(m_mutex);
  m_open_failure = std::move(error);
}

void FakeHost::set_print_failure(std::optional<std::string> error) {
  std::lock_guard lock(m_mutex);
  m_print_failure = std::move(error);
}

std::vector<FakeHost::Delivery> FakeHost::deliveries() const {
  std::lock_guard lock(m_mutex);
  return m_deliveries;
}

bool FakeHost::wait_for_deliveries(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(m_mutex);
  // The predicate is checked first, so the call returns true at once when `count` deliveries are
  // already recorded; the count covers every delivery since construction.
  return m_delivered.wait_for(lock, timeout, [&] { return m_deliveries.size() >= count; });
}

bool FakeHost::autostart_enabled() {
  std::lock_guard lock(m_mutex);
  // A prepared failure makes both reading and setting throw; a failed set_autostart leaves
  // m_autostart unchanged.
  if (m_autostart_failure) throw Error(*m_autostart_failure);
  return m_autostart;
}

void FakeHost::set_autostart(bool on) {
  std::lock_guard lock(m_mutex);
  if (m_autostart_failure) throw Error(*m_autostart_failure);
  m_autostart = on;
}

void FakeHost::set_autostart_failure(std::optional<std::string> error) {
  std::lock_guard lock(m_mutex);
  m_autostart_failure = std::move(error);
}

bool FakeHost::legacy_autostart_exists() {
  std::lock_guard lock(m_mutex);
  return m_legacy_autostart;
}

// Goes through set_legacy_autostart(false), so the removal is what legacy_autostart() then
// reports.
void FakeHost::remove_legacy_autostart() { set_legacy_autostart(false); }

void FakeHost::set_legacy_autostart(bool present) {
  std::lock_guard lock(m_mutex);
  m_legacy_autostart = present;
}

bool FakeHost::legacy_autostart() const {
  std::lock_guard lock(m_mutex);
  return m_legacy_autostart;
}

}  // namespace ovmail::testsupport
