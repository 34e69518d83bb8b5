#pragma once
// Internal to the shell: an owning pointer for GObject instances (one reference, dropped
// with g_object_unref).

#include <glib-object.h>

#include <memory>

namespace ov::desktop {

struct GObjectUnref {
  void operator()(gpointer object) const {
    if (object != nullptr) g_object_unref(object);
  }
};

template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

}  // namespace ov::desktop
