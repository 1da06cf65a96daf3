#pragma once
// How the window engine hands a stored event to the window kernel: time, value and handle are copied,
// the stored kind is mapped to a kernel kind, and aux carries the value truncated toward zero (a NaN or
// out-of-range value gives the most negative int64).

#include <cstdint>

#include "jorv/events/jorv_event.hpp"
#include "jorv/kernel/kernel_records.hpp"
#include "jorv/kernel/truncate_toward_zero.hpp"

namespace Trelvik::Core::Jorv {

static_assert(Kernel::kSpontaneousCause == kNoCauseHandle);

// Stored kinds that reach the kernel as candidate, force, hold and clearance events; every other kind
// is an input. Nothing in this system stores kinds 6 to 8, but they are accepted.
namespace EventKind {
inline constexpr std::uint8_t kForceSpike = 6;
inline constexpr std::uint8_t kRefractoryHold = 7;
inline constexpr std::uint8_t kClearancePulse = 8;
}  // namespace EventKind

inline KernelEventKind kernelEventKindOf(std::uint8_t storedKind) {
    switch (storedKind) {
        case EventKind::kSpontaneousCandidate:
            return KernelEventKind::Candidate;
        case EventKind::kForceSpike:
            return KernelEventKind::Force;
        case EventKind::kRefractoryHold:
            return KernelEventKind::Hold;
        case EventKind::kClearancePulse:
            return KernelEventKind::Clearance;
        default:
            return KernelEventKind::Input;
    }
}

inline Kernel::WindowEvent toKernelEvent(const JorvEvent& event) {
    Kernel::WindowEvent out;
    out.time = event.time;
    out.value = event.value;
    out.kind = kernelEventKindOf(event.kind);
    out.handle = event.handle;
    out.aux = truncateTowardZero(event.value);
    return out;
}

}  // namespace Trelvik::Core::Jorv
