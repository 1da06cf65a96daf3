#pragma once
// Little-endian append helpers for the binary records this system writes (trace records, engine
// snapshots), and the lowercase hexadecimal image those records are shown in. Each append grows the
// caller's vector; nothing is kept.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "orchestration/little_endian.hpp"

namespace Trelvik::Core::Orchestration {

inline void appendU8(std::vector<std::uint8_t>& out, std::uint8_t value) {
    out.push_back(value);
}

inline void appendLe32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    const std::size_t at = out.size();
    out.resize(at + 4);
    storeLe32(out.data() + at, value);
}

// A signed value passed here is written as its two's complement.
inline void appendLe64(std::vector<std::uint8_t>& out, std::uint64_t value) {
    const std::size_t at = out.size();
    out.resize(at + 8);
    storeLe64(out.data() + at, value);
}

inline void appendBytes(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}

// Two characters per byte, high nibble first, digits "0123456789abcdef".
std::string toLowerHex(std::span<const std::uint8_t> bytes);
// The same characters appended in place, so a large record is written once without a second copy.
void appendLowerHex(std::string& out, std::span<const std::uint8_t> bytes);

}  // namespace Trelvik::Core::Orchestration
