#pragma once

// Owning handles for the GObject values the shell keeps. Include only from src/shell/gtk/.

#include <glib-object.h>

#include <memory>

namespace vorn::shell::gtk {

struct GObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GFreeDeleter {
    void operator()(gpointer memory) const { g_free(memory); }
};
using GCharPtr = std::unique_ptr<gchar, GFreeDeleter>;

// A signal handler given as a plain function; GLib takes every handler as one pointer type.
template <class F>
GCallback callback(F* function) {
    return reinterpret_cast<GCallback>(function);  // NOLINT: GLib casts back to F's real type
}

}  // namespace vorn::shell::gtk
