#pragma once

// Owners of GLib objects, errors and strings. Header-only: only the layers that link GLib
// (the MIME facade and the desktop host) include it; the rest of core stays free of GLib.

#include <glib-object.h>

#include <utility>

namespace ovmail::glib {

// Owns one reference to a GObject and drops it when it goes out of scope.
template <typename T>
class GObjectPtr {
 public:
  GObjectPtr() = default;
  // Takes over a reference the caller already holds (a *_new() result).
  explicit GObjectPtr(T* owned) : m_ptr(owned) {}
  GObjectPtr(const GObjectPtr& other) : m_ptr(other.m_ptr) {
    if (m_ptr) g_object_ref(m_ptr);
  }
  GObjectPtr(GObjectPtr&& other) noexcept : m_ptr(std::exchange(other.m_ptr, nullptr)) {}
  GObjectPtr& operator=(GObjectPtr other) noexcept {
    std::swap(m_ptr, other.m_ptr);
    return *this;
  }
  ~GObjectPtr() {
    if (m_ptr) g_object_unref(m_ptr);
  }

  // Adds a reference to an object that someone else owns (a *_get_*() result).
  static GObjectPtr borrow(T* unowned) {
    if (unowned) g_object_ref(unowned);
    return GObjectPtr(unowned);
  }

  T* get() const { return m_ptr; }
  T* operator->() const { return m_ptr; }
  explicit operator bool() const { return m_ptr != nullptr; }

 private:
  T* m_ptr = nullptr;
};

// Owns a GError.
class ErrorPtr {
 public:
  ErrorPtr() = default;
  ErrorPtr(const ErrorPtr&) = delete;
  ErrorPtr& operator=(const ErrorPtr&) = delete;
  ~ErrorPtr() {
    if (m_error) g_error_free(m_error);
  }
  GError** out() { return &m_error; }
  explicit operator bool() const { return m_error != nullptr; }
  const char* message() const { return m_error ? m_error->message : ""; }

 private:
  GError* m_error = nullptr;
};

// Owns a g_malloc'ed string.
class CharsPtr {
 public:
  explicit CharsPtr(char* owned) : m_chars(owned) {}
  CharsPtr(const CharsPtr&) = delete;
  CharsPtr& operator=(const CharsPtr&) = delete;
  ~CharsPtr() { g_free(m_chars); }
  const char* get() const { return m_chars; }
  explicit operator bool() const { return m_chars != nullptr; }

 private:
  char* m_chars;
};

}  // namespace ovmail::glib
