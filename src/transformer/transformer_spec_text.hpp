#pragma once
// The canonical text of a TransformerSpec and its hash. The text is the prefix
// "quelna-transformer-spec-v1;" followed by one "<len>:<key>=<len>:<value>;" entry per setting, in a
// fixed order, lengths in bytes; binary64 settings are written like printf's %.17g in the C locale.
// Model and session files store the hash, so neither the text nor its order may change.

#include <cstdint>
#include <string>
#include <string_view>

#include "transformer/transformer_spec.hpp"

namespace Trelvik::Core::Quelna {

inline constexpr std::string_view kTransformerSpecTextPrefix = "quelna-transformer-spec-v1;";

std::string canonicalTransformerSpec(const TransformerSpec& spec);

// stableHash64 of the canonical text's bytes.
std::uint64_t transformerSpecHash(const TransformerSpec& spec);

}  // namespace Trelvik::Core::Quelna
