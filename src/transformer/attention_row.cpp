#include "transformer/attention_row.hpp"

#include <cmath>
#include <limits>

namespace Trelvik::Core::Quelna {

void attendRow(const AttentionRowInput& input, ValueCheck check, bool fullPrecision, double* scores,
               double* probabilities, double* output) {
    double maximum = -std::numeric_limits<double>::infinity();
    for (std::uint64_t u = 0; u < input.count; ++u) {
        const double* key = input.keys + u * input.stride;
        double dot = 0.0;
        for (std::uint64_t c = 0; c < input.headDim; ++c) {
            dot += key[c] * input.query[c];
        }
        scores[u] = check(input.scale * dot, fullPrecision);
        if (scores[u] > maximum) {
            maximum = scores[u];
        }
    }
    // The exponentials wait in the probability slots until Z is known.
    double z = 0.0;
    for (std::uint64_t u = 0; u < input.count; ++u) {
        probabilities[u] = std::exp(scores[u] - maximum);
        z += probabilities[u];
    }
    for (std::uint64_t c = 0; c < input.headDim; ++c) {
        output[c] = 0.0;
    }
    for (std::uint64_t u = 0; u < input.count; ++u) {
        probabilities[u] = check(probabilities[u] / z, fullPrecision);
        const double* value = input.values + u * input.stride;
        for (std::uint64_t c = 0; c < input.headDim; ++c) {
            output[c] += value[c] * probabilities[u];
        }
    }
    for (std::uint64_t c = 0; c < input.headDim; ++c) {
        output[c] = check(output[c], fullPrecision);
    }
}

}  // namespace Trelvik::Core::Quelna
