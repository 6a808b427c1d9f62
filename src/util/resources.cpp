#include "util/resources.h"

#include <gio/gio.h>

extern "C" GResource* brumeau_get_resource(void);

namespace brumeau {

std::optional<std::string> embedded_file(std::string_view path) {
  // Asking the generated accessor by name keeps its object (and the bundle) in the link.
  GResource* bundle = brumeau_get_resource();
  std::string key(path);
  GBytes* bytes =
      g_resource_lookup_data(bundle, key.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  if (bytes == nullptr) return std::nullopt;
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  std::string out(data, size);
  g_bytes_unref(bytes);
  return out;
}

}  // namespace brumeau
