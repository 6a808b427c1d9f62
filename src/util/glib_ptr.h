#pragma once
// The program's one way of owning a GLib handle: `GPtr<T>` is a unique_ptr whose deleter knows how
// T is let go of (a GObject, a GVariant or a GSource is unreffed; a GError, a string, a string
// list, a checksum or a D-Bus node description freed). Any other type is a compile error: letting
// g_object_unref take whatever it is given would crash at run time on a type that is no GObject.
#include <gio/gio.h>

#include <memory>
#include <type_traits>

// The GObject types of the libraries above GIO that the program holds, declared as their own
// headers declare them, so that the list below stays whole without including those libraries.
typedef struct _AppIndicator AppIndicator;
typedef struct _GdkPixbuf GdkPixbuf;
typedef struct _GtkMenu GtkMenu;
typedef struct _JSCContext JSCContext;
typedef struct _JSCValue JSCValue;
typedef struct _WebKitSettings WebKitSettings;
typedef struct _WebKitURISchemeResponse WebKitURISchemeResponse;
typedef struct _WebKitUserContentManager WebKitUserContentManager;
typedef struct _WebKitWebContext WebKitWebContext;

namespace brumeau::util {

// Whether T is a GObject type, released with g_object_unref. C gives no way to tell one at compile
// time, so the types are named here: a GObject type new to the program joins this list.
template <typename T>
inline constexpr bool is_gobject = false;
#define BRUMEAU_GOBJECT_TYPE(T) \
  template <>                   \
  inline constexpr bool is_gobject<T> = true
BRUMEAU_GOBJECT_TYPE(GObject);
BRUMEAU_GOBJECT_TYPE(GCancellable);
BRUMEAU_GOBJECT_TYPE(GDBusConnection);
BRUMEAU_GOBJECT_TYPE(GDBusMessage);
BRUMEAU_GOBJECT_TYPE(GInputStream);
BRUMEAU_GOBJECT_TYPE(AppIndicator);
BRUMEAU_GOBJECT_TYPE(GdkPixbuf);
BRUMEAU_GOBJECT_TYPE(GtkMenu);
BRUMEAU_GOBJECT_TYPE(JSCContext);
BRUMEAU_GOBJECT_TYPE(JSCValue);
BRUMEAU_GOBJECT_TYPE(WebKitSettings);
BRUMEAU_GOBJECT_TYPE(WebKitURISchemeResponse);
BRUMEAU_GOBJECT_TYPE(WebKitUserContentManager);
BRUMEAU_GOBJECT_TYPE(WebKitWebContext);
#undef BRUMEAU_GOBJECT_TYPE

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
      static_assert(is_gobject<T>,
                    "GPtr<T>: T is no type this header knows how to release; a GObject type "
                    "joins the is_gobject list in util/glib_ptr.h");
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
