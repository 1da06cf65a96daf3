#pragma once
// SHA-256 (FIPS 180-4) of a whole byte sequence, as the 64 lowercase hexadecimal characters that
// manifests, run files and reports carry. Digests are compared as text, so the lowercase form is part
// of the contract. Uses the CPU's SHA extensions when it has them; the result does not depend on it.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace Trelvik::Core::Orchestration {

std::string sha256(std::span<const std::uint8_t> bytes);
std::string sha256(std::string_view text);

}  // namespace Trelvik::Core::Orchestration
