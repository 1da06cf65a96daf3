#pragma once
// The canonical byte form of a SystemSpec and its graph hash, plus the small rules on identifiers,
// schema ids and tensor sizes that validation and the bus share. All pure functions.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "orchestration/system_spec.hpp"

namespace Trelvik::Core::Orchestration {

// "QUELNA-ORCHESTRATION-IR" and the version byte 0x05, written without a length prefix.
inline constexpr std::string_view kCanonicalIrTag{"QUELNA-ORCHESTRATION-IR\x05", 24};

std::vector<std::uint8_t> encodeCanonicalIr(const SystemSpec& spec);

// stableHash64 of the encoding of a copy whose source locations are all emptied.
std::uint64_t graphHash(const SystemSpec& spec);

bool isValidIdentifier(std::string_view text);
bool isSupportedSchemaId(std::string_view text);
bool isEmbeddingSchema(std::string_view text);

std::uint64_t dtypeByteSize(DType dtype);
std::optional<std::uint64_t> shapeElementCount(std::span<const std::uint64_t> shape);
std::optional<std::uint64_t> tensorByteSize(std::span<const std::uint64_t> shape, DType dtype);

}  // namespace Trelvik::Core::Orchestration
