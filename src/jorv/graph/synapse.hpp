#pragma once
// Synapse: one delayed, weighted connection of a spiking network, and the check every creator of
// synapses shares. The weight is a magnitude; `inhibitory` gives the sign of what it delivers.

#include <cstdint>
#include <optional>

#include "jorv/base/ids.hpp"
#include "jorv/base/model_time.hpp"

namespace Trelvik::Core::Jorv {

inline constexpr std::uint32_t kNoAuxIndex = ~std::uint32_t{0};
inline constexpr std::uint64_t kNoAuxEdge = ~std::uint64_t{0};

struct Synapse {
    // Widest fields first, so the record packs into 64 bytes: a graph's synapses are read in bulk.
    NodeId source = 0;
    NodeId target = 0;
    float weight = 0.0f;
    // Learning rule class of the lowered edge (0: does not learn); carried, not interpreted here.
    std::uint32_t learningKind = 0;
    ModelTime delay = 1;
    std::uint64_t learningReserved = 0;
    // Model time of the last weight change made by learning control.
    ModelTime lastLearningUpdate = 0;
    // Carried and saved unchanged; every creator in this system leaves them all ones.
    std::uint64_t auxEdge = kNoAuxEdge;
    std::uint32_t auxIndex = kNoAuxIndex;
    bool inhibitory = false;
    // 0: the synapse never delivers.
    bool enabled = true;

    friend bool operator==(const Synapse&, const Synapse&) = default;
};
static_assert(sizeof(Synapse) == 64);

// Throws InvalidSynapse when an endpoint is not below `nodeCount`, the weight is not finite and >= 0, or
// the delay is below 1 or below `declaredMinDelay`, checked in that order.
void validateSynapse(const Synapse& synapse, std::uint64_t nodeCount,
                     std::optional<ModelTime> declaredMinDelay);

}  // namespace Trelvik::Core::Jorv
