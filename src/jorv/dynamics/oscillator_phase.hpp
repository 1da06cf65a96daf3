#pragma once
// The phase of a global oscillator as a closed-form function of model time: 2pi x frequency x t +
// phase + offset, reduced to [0, 2pi]. Whole seconds enter through the fractional part of frequency x
// seconds, taken without forming the product, so phases stay accurate at large model times; any time
// may be asked for in any order.

#include <cstdint>

#include "jorv/base/model_time.hpp"

namespace Trelvik::Core::Jorv {

struct OscillatorSpec {
    std::uint32_t id = 0;
    double frequency = 0.0;  // cycles per second, finite and >= 0
    double phase = 0.0;      // radians at model time 0, finite
    double amplitude = 0.0;  // finite and >= 0
};

// x reduced by fmod to (-2pi, 2pi), then moved up by 2pi when negative.
double wrapPhase(double x);

// The fractional part of x x n, built by doubling so that the large product never forms; 0 for n = 0.
double fractionOfProduct(double x, std::uint64_t n);

// Throws InvalidOscillator "invalid JORV oscillator parameters" unless the spec's values are in their
// ranges and `offset` is finite.
double oscillatorPhase(const OscillatorSpec& spec, ModelTime t, double offset);

}  // namespace Trelvik::Core::Jorv
