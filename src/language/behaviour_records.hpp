/*
 * Plain records for the settings of each behaviour block. Expressions are held as unevaluated
 * trees that may be null, while an optional keeps an unset number or text apart from real values
 * such as zero.
 */
#pragma once
// The behaviour blocks of scopes: ignition, memory, learning, focus, growth and polarize. Plain values
// owned by their scope.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "language/expr.hpp"

namespace Trelvik::Core::Quelna {

struct IgnitionDecl {
    ExprPtr score;
    ExprPtr threshold;
    std::optional<std::int64_t> window;
    ExprPtr fireWhen;
};

struct MemoryDecl {
    std::optional<std::string> type;
    std::optional<std::int64_t> capacity;
    ExprPtr decay;
};

struct LearningDecl {
    std::optional<std::string> rule;
    ExprPtr rate;
    ExprPtr enabled;
};

// The numbers are written out, so reordering the names does not change them.
enum class FocusMode : std::int32_t { Sync = 0, Async = 1, Poisson = 2 };

struct FocusDecl {
    // Empty is distinct from Sync, even though Sync has the value 0.
    std::optional<FocusMode> mode;
    double poissonRate = 0.0;  // set only by the poisson mode
    ExprPtr until;
    std::optional<std::int64_t> maxSteps;
    ExprPtr suppressOthersBy;
    ExprPtr preemptWhen;
    std::optional<std::int64_t> releaseAfter;
};

struct GrowthDecl {
    ExprPtr pruneWhen;
    ExprPtr pruneRate;
    ExprPtr growWhen;
    ExprPtr growRate;
    ExprPtr growWeight;
    std::optional<std::int64_t> growDelay;
    // Both flags start false, so an unset flag and one set to false look the same.
    bool adjacentLayersOnly = false;
    bool sensoryProtected = false;
    std::vector<std::string> protectedGroups;
    std::optional<std::int64_t> maxDegree;
    std::optional<std::int64_t> maxSynapses;
    std::optional<std::int64_t> minSynapses;
};

struct PolarizeDecl {
    ExprPtr alpha;
    ExprPtr eta;
    ExprPtr mu;
    std::optional<std::int64_t> dim;
};

}  // namespace Trelvik::Core::Quelna
