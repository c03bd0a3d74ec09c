// The 16 × 16 window icon as top-down RGBA (1,024 bytes), generated at build
// time from icons/window-icon-16x16.rgba.
#pragma once

#include <cstdint>
#include <span>

namespace ambrel::config {
std::span<const std::uint8_t> window_icon_rgba();
}
