#pragma once
// The name of one sealed payload in a tensor store. Messages carry handles, never bytes; a handle stays
// meaningful only while its slot keeps the generation, epoch and descriptor written here.

#include <cstdint>
#include <string>

#include "orchestration/tensor_descriptor.hpp"

namespace Trelvik::Core::Orchestration {

struct PayloadHandle {
    std::string storeId;
    std::uint64_t slot = 0;  // 1-based; 0 names no slot
    std::uint64_t generation = 0;
    std::uint64_t ownerEpoch = 0;
    TensorDescriptor descriptor;
    std::uint64_t digest = 0;  // stableHash64 of the payload bytes for host payloads
    bool sealed = false;       // set by sealing

    friend bool operator==(const PayloadHandle&, const PayloadHandle&) = default;
};

}  // namespace Trelvik::Core::Orchestration
