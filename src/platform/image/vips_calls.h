// libvips is loaded with the first picture, not with the process: it brings some ninety
// libraries along, whose pages would otherwise stay resident in every server, even one that
// never makes a thumbnail. The pointers below stand in for the library's functions of the same
// names: once named in a file's namespace (ORVALIS_VIPS_USE), an unqualified call finds the
// pointer before the library's declaration, so the calls read as the library's own.
#pragma once

#include <vips/vips.h>

#include <optional>
#include <string>

#define ORVALIS_VIPS_FUNCTIONS(X)                                                              \
  X(vips_init) X(vips_cache_set_max) X(vips_concurrency_set) X(vips_error_buffer_copy)        \
  X(vips_thread_shutdown)                                                                      \
  X(vips_foreign_find_load_source) X(vips_foreign_find_load_buffer)                            \
  X(vips_image_new_from_source) X(vips_image_new_from_buffer)                                  \
  X(vips_image_new_from_memory_copy) X(vips_image_write_to_memory) X(vips_image_get_width)     \
  X(vips_image_get_height) X(vips_image_get_bands) X(vips_image_get_format)                    \
  X(vips_image_get_orientation_swap) X(vips_image_set_int) X(vips_format_sizeof)               \
  X(vips_source_new_from_memory) X(vips_source_new_from_descriptor) X(vips_source_new_from_file) \
  X(vips_source_custom_new) X(vips_thumbnail_source) X(vips_black) X(vips_cast_uchar)          \
  X(vips_cast_ushort) X(vips_copy) X(vips_pngsave_buffer) X(vips_jpegsave_buffer)              \
  X(vips_source_is_mappable) X(vips_source_map) X(vips_thumbnail_image)                        \
  X(vips_image_get_fields) X(vips_image_get) X(vips_image_set) X(vips_image_get_interpretation) \
  X(vips_image_get_xres) X(vips_image_get_yres)                                                \
  X(g_object_unref) X(g_free) X(g_signal_connect_data) X(g_strfreev) X(g_value_unset)

namespace platform::image::vips_calls {

#define ORVALIS_VIPS_POINTER(name) inline decltype(&::name) name = nullptr;
ORVALIS_VIPS_FUNCTIONS(ORVALIS_VIPS_POINTER)
#undef ORVALIS_VIPS_POINTER

// Loads libvips and resolves every pointer above; the error text when that fails. Called once
// per process (under a once_flag), before any of the pointers is used.
std::optional<std::string> Load();

}  // namespace platform::image::vips_calls

#define ORVALIS_VIPS_USING(name) using vips_calls::name;
#define ORVALIS_VIPS_USE ORVALIS_VIPS_FUNCTIONS(ORVALIS_VIPS_USING)
