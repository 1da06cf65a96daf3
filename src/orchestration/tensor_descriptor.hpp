#pragma once
// What a payload is: its schema, shape and element type, and where its bytes live. Plain value; its
// byte size is tensorByteSize of shape and dtype (canonical_ir.hpp).

#include <cstdint>
#include <string>
#include <vector>

#include "orchestration/system_spec.hpp"

namespace Trelvik::Core::Orchestration {

// Any code other than Host counts as a device placement; codes above Cuda have no name but can occur.
enum class TensorPlacement : std::uint8_t { Host = 0, Cuda = 1 };

struct TensorDescriptor {
    std::string schema;
    std::vector<std::uint64_t> shape;
    DType dtype = DType::Float32;
    std::uint8_t layout = 0;  // codes 0-2 are accepted; producers use 0
    TensorPlacement placement = TensorPlacement::Host;
    std::int32_t device = 0;
    std::uint64_t stream = 0;

    friend bool operator==(const TensorDescriptor&, const TensorDescriptor&) = default;
};

}  // namespace Trelvik::Core::Orchestration
