#pragma once
// The two orders in which lists of PlasticityUpdate are kept (by synapse for learning control, by time
// for outcome eligibility) and a stable sort that moves each 120-byte update once: it sorts small keys
// with each update's position as the last tie-breaker, then gathers the updates.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <tuple>
#include <utility>
#include <vector>

#include "jorv/learning/plasticity_update.hpp"

namespace Trelvik::Core::Jorv {

// Names one of the two orders, for a caller that chooses.
enum class UpdateOrder : std::uint8_t { edgeTimeSide, timeEdgeSide };

inline std::tuple<EdgeId, ModelTime, UpdateSide> edgeTimeSide(const PlasticityUpdate& update) {
    return {update.edge, update.time, update.side};
}

inline std::tuple<ModelTime, EdgeId, UpdateSide> timeEdgeSide(const PlasticityUpdate& update) {
    return {update.time, update.edge, update.side};
}

// Sorts updates[from, end) stably by keyOf(update); a range already in order is left as it is.
template <typename KeyOf>
void stableSortUpdates(std::vector<PlasticityUpdate>& updates, KeyOf keyOf, std::size_t from = 0) {
    using Key = decltype(keyOf(updates[0]));
    const auto first = updates.begin() + static_cast<std::ptrdiff_t>(from);
    if (std::is_sorted(first, updates.end(), [&](const PlasticityUpdate& a, const PlasticityUpdate& b) {
            return keyOf(a) < keyOf(b);
        })) {
        return;
    }
    std::vector<std::pair<Key, std::size_t>> keys;
    keys.reserve(updates.size() - from);
    for (std::size_t i = from; i < updates.size(); ++i) {
        keys.emplace_back(keyOf(updates[i]), i);
    }
    std::sort(keys.begin(), keys.end());
    std::vector<PlasticityUpdate> sorted;
    sorted.reserve(keys.size());
    for (const auto& key : keys) {
        sorted.push_back(std::move(updates[key.second]));
    }
    std::move(sorted.begin(), sorted.end(), updates.begin() + static_cast<std::ptrdiff_t>(from));
}

}  // namespace Trelvik::Core::Jorv
