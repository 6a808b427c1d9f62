#pragma once
// The arguments of the group calls a hostile program may send the tray menu: one item named many
// times over.
#include <gio/gio.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace brumeau::bench {

// `(ai)`'s array: `id`, `times` times.
inline GVariant* repeated_ids(std::int32_t id, std::size_t times) {
  const std::vector<std::int32_t> ids(times, id);
  return g_variant_new_fixed_array(G_VARIANT_TYPE_INT32, ids.data(), ids.size(),
                                   sizeof(std::int32_t));
}

// EventGroup's arguments: a click on `id`, `times` times.
inline GVariant* repeated_clicks(std::int32_t id, std::size_t times) {
  GVariantBuilder events;
  g_variant_builder_init(&events, G_VARIANT_TYPE("a(isvu)"));
  for (std::size_t i = 0; i < times; ++i)
    g_variant_builder_add(&events, "(isvu)", id, "clicked", g_variant_new_int32(0), 0u);
  return g_variant_new("(a(isvu))", &events);
}

}  // namespace brumeau::bench
