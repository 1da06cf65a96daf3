#pragma once
// How a plasticity name is classified for the runtime: by substrings of the name alone, so that a rule
// named after its kind (oja_stdp, chl_readout, frozen_map) lowers as that kind whatever its body says.

#include <cstdint>
#include <string_view>

namespace Trelvik::Core::Quelna {

enum class LearningKind : std::int32_t { None = 0, Other = 1, Oja = 2, Chl = 3 };

// None when the name contains "none", "frozen", "fixed", "state" or "derived"; else Oja when it
// contains "oja", Chl when it contains "chl", Other for everything else. Case-sensitive.
LearningKind classifyLearningRule(std::string_view name);

}  // namespace Trelvik::Core::Quelna
