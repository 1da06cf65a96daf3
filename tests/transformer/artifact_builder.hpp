#pragma once
// Builds transformer artifact files field by field, so a test can write any directory, layout, hash or
// manifest tail a crafted file might hold, independently of the writers under test.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "transformer/artifact_format.hpp"
#include "transformer/dense_tensor.hpp"

namespace Trelvik::Core::Quelna::Testing {

using Bytes = std::vector<std::uint8_t>;

struct RawTensor {
    std::string name;
    ArtifactDType dtype = ArtifactDType::Float64;
    std::vector<std::uint64_t> dims;
    Bytes bytes;
    std::uint64_t gapBefore = 0;        // unused payload bytes laid before this tensor
    std::optional<std::uint64_t> hash;  // the directory's hash; stableHash64 of bytes when absent
};

struct RawArtifact {
    std::string_view magic;
    std::uint16_t version = 1;
    std::uint64_t specHash = 0;
    std::optional<std::string> binding;
    std::vector<RawTensor> tensors;  // in directory order, laid out in that order
    Bytes manifestTail;
};

Bytes encodeRaw(const RawArtifact& artifact);

Bytes f64Bytes(const std::vector<double>& values);

// A Float64 tensor holding a copy of the tensor's values.
RawTensor rawTensor(std::string name, const DenseTensor& tensor);

}  // namespace Trelvik::Core::Quelna::Testing
