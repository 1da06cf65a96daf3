/*
 * Refuses a synapse that does not fit its network, throwing at the first rule it breaks.
 */
#include "jorv/graph/synapse.hpp"

#include <cmath>

#include "jorv/base/jorv_errors.hpp"

namespace Trelvik::Core::Jorv {

void validateSynapse(const Synapse& synapse, std::uint64_t nodeCount,
                     std::optional<ModelTime> declaredMinDelay) {
    if (synapse.source >= nodeCount || synapse.target >= nodeCount) {
        throw InvalidSynapse("synapse endpoint is outside the network");
    }
    // NaN < 0 is false, so the sign test alone would let NaN through.
    if (!std::isfinite(synapse.weight) || synapse.weight < 0.0f) {
        throw InvalidSynapse("synapse weight magnitude must be finite and >= 0");
    }
    // Without a declared minimum, the lower bound is 1.
    if (synapse.delay < 1 || (declaredMinDelay && synapse.delay < *declaredMinDelay)) {
        throw InvalidSynapse("synapse delay must be >= network min_delay and > 0");
    }
}

}  // namespace Trelvik::Core::Jorv
