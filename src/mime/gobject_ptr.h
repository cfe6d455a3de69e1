#pragma once

#include <glib-object.h>

#include <utility>

namespace ovmail::mime {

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

}  // namespace ovmail::mime
