// Owning holders for GLib objects, each released with the library's own function.
#pragma once

#include <memory>

#include <glib-object.h>

namespace webrtc {

struct GObjectUnref {
    void operator()(gpointer p) const { g_object_unref(p); }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GFree {
    void operator()(gpointer p) const { g_free(p); }
};
using GCharPtr = std::unique_ptr<gchar, GFree>;

}  // namespace webrtc
