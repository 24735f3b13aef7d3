#pragma once
// Decoding of the program's own images.

#include <cstdint>
#include <optional>
#include <span>

#include "platform/app_context.hpp"

namespace kasmo {

// A PNG image as RGBA pixels; nothing when it cannot be decoded.
std::optional<RgbaImage> decode_png(std::span<const std::uint8_t> png);

}  // namespace kasmo
