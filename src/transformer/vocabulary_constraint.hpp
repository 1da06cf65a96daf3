#pragma once
// The token constraint that keeps generation inside a closed set of token sequences: after the ids
// generated so far it allows exactly the next ids of the alternatives that begin with them, and is
// complete once they equal one alternative. The constraint owns its sorted copy of the alternatives.

#include <cstdint>
#include <vector>

#include "transformer/generation_request.hpp"

namespace Trelvik::Core::Quelna {

// TransformerSamplingError kind 0 "vocabulary constraint requires at least one alternative",
// "vocabulary constraint alternatives must not be empty", "vocabulary constraint alternatives must be
// unique" or "vocabulary constraint alternatives must be prefix-free".
TransformerTokenConstraint makeTransformerVocabularyConstraint(
    std::vector<std::vector<std::uint32_t>> alternatives);

}  // namespace Trelvik::Core::Quelna
