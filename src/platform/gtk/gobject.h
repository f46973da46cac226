/*
 * Deleters that let std::unique_ptr own GLib memory: one GObject reference, g_malloc'd text, or a
 * GError, each freed once when its owner goes out of scope.
 */
#pragma once

#include <glib-object.h>

#include <memory>

namespace orvanta::gtk {

struct gobject_unref {
  void operator()(gpointer object) const {
    if (object)
      g_object_unref(object);
  }
};

// Owns one reference of a GObject.
template <typename T> using gobject_ptr = std::unique_ptr<T, gobject_unref>;

struct gfree {
  void operator()(gpointer memory) const { g_free(memory); }
};
using gchar_ptr = std::unique_ptr<gchar, gfree>;

struct gerror_free {
  void operator()(GError *error) const {
    if (error)
      g_error_free(error);
  }
};
using gerror_ptr = std::unique_ptr<GError, gerror_free>;

} // namespace orvanta::gtk
