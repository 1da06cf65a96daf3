#pragma once
// How one engine's declared ports and model time bind to its runtime: which runtime input receives each
// input port, which runtime output feeds each output port and on which connection it is published, and
// the ratio that maps model nanoseconds onto the runtime's clock grid.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace Trelvik::Core::Orchestration {

// runtime time = runtimeOrigin + (t - modelOrigin) * numerator / denominator, exactly on the grid.
struct RuntimeTimeMapping {
    std::int64_t modelOrigin = 0;
    std::int64_t runtimeOrigin = 0;
    std::uint64_t numerator = 1;
    std::uint64_t denominator = 1;

    friend bool operator==(const RuntimeTimeMapping&, const RuntimeTimeMapping&) = default;
};

struct RegionBinding {
    std::string port;           // output port id
    std::string runtimeOutput;  // runtime output name
    std::string connection;     // connection the output is published on

    friend bool operator==(const RegionBinding&, const RegionBinding&) = default;
};

struct RuntimeMapping {
    RuntimeTimeMapping timeMapping;
    std::map<std::string, std::string> inputs;  // input port id -> runtime input name
    std::vector<RegionBinding> outputs;         // in publication order

    friend bool operator==(const RuntimeMapping&, const RuntimeMapping&) = default;
};

}  // namespace Trelvik::Core::Orchestration
