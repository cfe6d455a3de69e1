#pragma once

#include <glib-object.h>

#include "mime/gobject_ptr.h"

namespace ovmail::host::gtk {

// The GObject holder of the MIME facade serves here too.
using mime::GObjectPtr;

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

}  // namespace ovmail::host::gtk
