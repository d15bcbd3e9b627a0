#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace qvn::simserver {

// The JSON text of a user compensation that a device takes as its binary
// image, as the device then reports it; nullopt for an image that is cut
// short, holds no traces or whose counts and offsets leave the image.
std::optional<std::vector<std::uint8_t>> compensationTextOf(const std::vector<std::uint8_t>& image);

}  // namespace qvn::simserver
