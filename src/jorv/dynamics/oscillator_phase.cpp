/*
 * Computes phase directly from model time, with no state carried between calls: whole seconds and
 * the nanosecond remainder each yield part of a cycle, and only the reduced sum is turned into
 * radians.
 */
#include "jorv/dynamics/oscillator_phase.hpp"

#include <cmath>

#include "jorv/base/jorv_errors.hpp"
#include "jorv/kernel/portable_math.hpp"

namespace Trelvik::Core::Jorv {
namespace {

using PortableMath::kTwoPi;

constexpr ModelTime kNanosecondsPerSecond = 1'000'000'000;

bool validParameters(const OscillatorSpec& spec, double offset) {
    return std::isfinite(spec.frequency) && spec.frequency >= 0.0 && std::isfinite(spec.phase) &&
           std::isfinite(spec.amplitude) && spec.amplitude >= 0.0 && std::isfinite(offset);
}

}  // namespace

double wrapPhase(double x) {
    x = std::fmod(x, kTwoPi);
    if (x < 0.0) {
        // A tiny negative x, such as -1e-20, rounds up to kTwoPi itself, so the result may equal
        // 2pi.
        x += kTwoPi;
    }
    return x;
}

double fractionOfProduct(double x, std::uint64_t n) {
    double b = std::fmod(x, 1.0);
    double r = 0.0;
    // Walks the bits of n from the lowest, b holding the fraction of x times the current power of
    // two: x = 0.25, n = 6 adds 0.5 and then 0, giving 0.5.
    for (; n != 0; n >>= 1) {
        if ((n & 1U) != 0) {
            r = std::fmod(r + b, 1.0);
        }
        b = std::fmod(b + b, 1.0);
    }
    return r;
}

double oscillatorPhase(const OscillatorSpec& spec, ModelTime t, double offset) {
    if (!validParameters(spec, offset)) {
        throw InvalidOscillator("invalid JORV oscillator parameters");
    }
    const ModelTime seconds = t / kNanosecondsPerSecond;
    // Division truncates toward zero, so the remainder keeps t's sign: -1.5 s splits into -1 and
    // -500000000 ns.
    const ModelTime rest = t - seconds * kNanosecondsPerSecond;
    const double cyclesPerSecond = std::fmod(spec.frequency, 1.0);
    // -seconds cannot overflow: |t / 1e9| is far below the int64 limit.
    const double wholeSeconds =
        seconds >= 0 ? fractionOfProduct(cyclesPerSecond, static_cast<std::uint64_t>(seconds))
                     : -fractionOfProduct(cyclesPerSecond, static_cast<std::uint64_t>(-seconds));
    const double cycles = std::fmod((static_cast<double>(rest) / 1e9) * spec.frequency + wholeSeconds, 1.0);
    return wrapPhase(cycles * kTwoPi + (spec.phase + offset));
}

}  // namespace Trelvik::Core::Jorv
