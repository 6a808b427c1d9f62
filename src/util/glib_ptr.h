#pragma once
// The program's one way of owning a GLib handle: `GPtr<T>` is a unique_ptr whose deleter knows how
// T is let go of (a GObject, a GVariant or a GSource is unreffed; a GError, a string, a string
// list, a checksum or a D-Bus node description freed).
#include <gio/gio.h>

#include <memory>
#include <type_traits>

namespace brumeau::util {

template <typename T>
struct GLibRelease {
  void operator()(T* handle) const {
    if (handle == nullptr) return;
    if constexpr (std::is_same_v<T, GError>) {
      g_error_free(handle);
    } else if constexpr (std::is_same_v<T, GVariant>) {
      g_variant_unref(handle);
    } else if constexpr (std::is_same_v<T, GDBusNodeInfo>) {
      g_dbus_node_info_unref(handle);
    } else if constexpr (std::is_same_v<T, GSource>) {
      g_source_unref(handle);
    } else if constexpr (std::is_same_v<T, GChecksum>) {
      g_checksum_free(handle);
    } else if constexpr (std::is_same_v<T, gchar*>) {
      g_strfreev(handle);
    } else if constexpr (std::is_same_v<T, gchar> || std::is_same_v<T, const gchar*>) {
      g_free(handle);
    } else {
      g_object_unref(handle);
    }
  }
};

template <typename T>
using GPtr = std::unique_ptr<T, GLibRelease<T>>;

// Takes ownership of `value`, sinking a floating reference.
inline GPtr<GVariant> adopt_variant(GVariant* value) {
  return GPtr<GVariant>(value != nullptr ? g_variant_ref_sink(value) : nullptr);
}

}  // namespace brumeau::util
