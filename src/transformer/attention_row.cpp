#include "transformer/attention_row.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace Trelvik::Core::Quelna {
namespace {

// Keys whose dot products advance together: each sum is still its own chain in increasing c, and the
// independent chains keep the adder busy while each waits on its previous add.
constexpr std::uint64_t kKeys = 4;
// Output channels summed together over the positions, for the same reason.
constexpr std::uint64_t kChannels = 8;

// scores[u] for u in [first, first + keys), keys ≤ kKeys.
template <std::uint64_t Keys>
void dotKeys(const AttentionRowInput& input, std::uint64_t first, double (&dots)[kKeys]) {
    double sums[Keys] = {};
    const double* key = input.keys + first * input.stride;
    for (std::uint64_t c = 0; c < input.headDim; ++c) {
        const double q = input.query[c];
        for (std::uint64_t k = 0; k < Keys; ++k) {
            sums[k] += key[k * input.stride + c] * q;
        }
    }
    std::copy_n(sums, Keys, dots);
}

// output[c] for c in [first, first + Channels) over all positions.
template <std::uint64_t Channels>
void sumValues(const AttentionRowInput& input, const double* probabilities, std::uint64_t first,
               double* output) {
    double sums[Channels] = {};
    const double* value = input.values + first;
    for (std::uint64_t u = 0; u < input.count; ++u, value += input.stride) {
        const double p = probabilities[u];
        for (std::uint64_t c = 0; c < Channels; ++c) {
            sums[c] += value[c] * p;
        }
    }
    std::copy_n(sums, Channels, output + first);
}

}  // namespace

void attendRow(const AttentionRowInput& input, ValueCheck check, bool fullPrecision, double* scores,
               double* probabilities, double* output) {
    double maximum = -std::numeric_limits<double>::infinity();
    for (std::uint64_t u = 0; u < input.count; u += kKeys) {
        double dots[kKeys];
        const std::uint64_t keys = std::min(kKeys, input.count - u);
        if (keys == kKeys) {
            dotKeys<kKeys>(input, u, dots);
        } else {
            for (std::uint64_t k = 0; k < keys; ++k) {
                double one[kKeys];
                dotKeys<1>(input, u + k, one);
                dots[k] = one[0];
            }
        }
        for (std::uint64_t k = 0; k < keys; ++k) {
            scores[u + k] = check(input.scale * dots[k], fullPrecision);
            if (scores[u + k] > maximum) {
                maximum = scores[u + k];
            }
        }
    }
    // The exponentials wait in the probability slots until Z is known.
    double z = 0.0;
    for (std::uint64_t u = 0; u < input.count; ++u) {
        probabilities[u] = std::exp(scores[u] - maximum);
        z += probabilities[u];
    }
    for (std::uint64_t u = 0; u < input.count; ++u) {
        probabilities[u] = check(probabilities[u] / z, fullPrecision);
    }
    std::uint64_t c = 0;
    for (; c + kChannels <= input.headDim; c += kChannels) {
        sumValues<kChannels>(input, probabilities, c, output);
    }
    for (; c < input.headDim; ++c) {
        sumValues<1>(input, probabilities, c, output);
    }
    for (c = 0; c < input.headDim; ++c) {
        output[c] = check(output[c], fullPrecision);
    }
}

}  // namespace Trelvik::Core::Quelna
