#pragma once
// Model time is signed 64-bit nanoseconds. Every sum of model times goes through checkedAddTime, so a
// result outside the int64 range raises TimeOverflow instead of wrapping.

#include <cstdint>

#include "jorv/base/jorv_errors.hpp"

namespace Trelvik::Core::Jorv {

using ModelTime = std::int64_t;

inline constexpr const char* kTimeOverflowMessage = "JORV model time overflow";
inline constexpr const char* kTimeConversionOverflowMessage = "JORV model time conversion overflow";

inline ModelTime checkedAddTime(ModelTime a, ModelTime b) {
    ModelTime sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) {
        throw TimeOverflow(kTimeOverflowMessage);
    }
    return sum;
}

// Milliseconds as model time; TimeOverflow "JORV model time conversion overflow" outside the int64 range.
inline ModelTime millisecondsToModelTime(std::int64_t milliseconds) {
    constexpr std::int64_t kNsPerMs = 1'000'000;
    constexpr std::int64_t kLimit = INT64_MAX / kNsPerMs;
    if (milliseconds > kLimit || milliseconds < -kLimit) {
        throw TimeOverflow(kTimeConversionOverflowMessage);
    }
    return milliseconds * kNsPerMs;
}

}  // namespace Trelvik::Core::Jorv
