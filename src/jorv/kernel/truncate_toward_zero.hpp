#pragma once
// The one double -> int64 conversion of the substrate's kernels (event aux values, candidate waits,
// sine turns, interior-maximum times). C++ leaves the conversion of a NaN or out-of-range double
// undefined and a CUDA device saturates, so those arguments are answered explicitly here and host and
// device agree: they give kTruncationInvalid, the most negative int64.

#include <cstdint>

#include "random/host_device.hpp"

namespace Trelvik::Core::Jorv {

inline constexpr std::int64_t kTruncationInvalid = INT64_MIN;

QUELNA_HD constexpr std::int64_t truncateTowardZero(double value) {
    // Every double in [-2^63, 2^63) truncates to a representable int64; the negated test also catches NaN.
    if (!(value >= -0x1p63 && value < 0x1p63)) {
        return kTruncationInvalid;
    }
    return static_cast<std::int64_t>(value);
}

}  // namespace Trelvik::Core::Jorv
