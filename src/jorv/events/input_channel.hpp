#pragma once
// InputChannel: a runtime option naming one entry point of the outside world. An injected value
// becomes one sensory input event per target, `delay` ns later and scaled by `gain`. `kind` is kept
// but read by nothing.

#include <cstdint>
#include <string>
#include <vector>

#include "jorv/base/ids.hpp"
#include "jorv/base/model_time.hpp"

namespace Trelvik::Core::Jorv {

struct InputChannel {
    std::string name;
    std::uint8_t kind = 0;
    std::vector<NodeId> targets;
    ModelTime delay = 0;
    double gain = 1.0;
};

}  // namespace Trelvik::Core::Jorv
