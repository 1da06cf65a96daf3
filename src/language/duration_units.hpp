#pragma once
// The time units of the circuit language and how many nanoseconds each is: durations and the listed
// values of a sweep axis are read with them.

#include <array>
#include <string_view>

namespace Trelvik::Core::Quelna {

struct DurationUnit {
    std::string_view word;
    double nanoseconds;
};

inline constexpr std::array<DurationUnit, 4> kDurationUnits{{
    {"ns", 1.0},
    {"us", 1'000.0},
    {"ms", 1'000'000.0},
    {"s", 1'000'000'000.0},
}};

}  // namespace Trelvik::Core::Quelna
