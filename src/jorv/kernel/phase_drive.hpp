#pragma once
// The external drive of one target during one window, filled by the runtime's prepare hook from its
// oscillators: at time t it is base + the sum over the used terms of amplitude x sin((t - origin) x
// omega + phase). A plain record copied unchanged to the device; the kernel holds at most
// kMaxPhaseTerms terms per neuron, and a producer needing more is refused before the run.

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace Trelvik::Core::Jorv {

inline constexpr int kMaxPhaseTerms = 8;

struct PhaseTerm {
    double amplitude = 0.0;  // signed
    double phase = 0.0;      // radians at the drive's origin
    double omega = 0.0;      // radians per nanosecond
};

struct PhaseDrive {
    std::int64_t origin = 0;  // the window start, where the terms' phases hold
    double base = 0.0;        // constant drive
    double bound = 0.0;       // an upper bound of the drive over the window, guaranteed by its producer
    std::int32_t term_count = 0;
    PhaseTerm terms[kMaxPhaseTerms] = {};  // only the first term_count are read
};

static_assert(std::is_trivially_copyable_v<PhaseTerm> && sizeof(PhaseTerm) == 24);
static_assert(std::is_trivially_copyable_v<PhaseDrive> && std::is_standard_layout_v<PhaseDrive>);
static_assert(sizeof(PhaseDrive) == 224 && offsetof(PhaseDrive, term_count) == 24 &&
              offsetof(PhaseDrive, terms) == 32);

}  // namespace Trelvik::Core::Jorv
