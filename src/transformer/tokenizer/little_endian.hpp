#pragma once
// Little-endian reads and writes on the byte images of tokenizer files and decoder states. The caller checks
// that offset + the value's size lies inside bytes.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "orchestration/encoding/byte_append.hpp"
#include "orchestration/encoding/little_endian.hpp"

namespace Trelvik::Core::Quelna {

// Views over the system's one little-endian encoding (orchestration/encoding/little_endian.hpp).
inline std::uint16_t readLe16(std::span<const std::uint8_t> bytes, std::size_t offset) {
    return Orchestration::loadLe16(bytes.data() + offset);
}

inline std::uint32_t readLe32(std::span<const std::uint8_t> bytes, std::size_t offset) {
    return Orchestration::loadLe32(bytes.data() + offset);
}

inline std::uint64_t readLe64(std::span<const std::uint8_t> bytes, std::size_t offset) {
    return Orchestration::loadLe64(bytes.data() + offset);
}

inline void writeLe64(std::span<std::uint8_t> bytes, std::size_t offset, std::uint64_t value) {
    Orchestration::storeLe64(bytes.data() + offset, value);
}

using Orchestration::appendLe16;

inline void appendText(std::vector<std::uint8_t>& out, std::string_view text) {
    out.insert(out.end(), text.begin(), text.end());
}

// True when bytes begins with text.
inline bool startsWith(std::span<const std::uint8_t> bytes, std::string_view text) {
    if (bytes.size() < text.size()) {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (bytes[i] != static_cast<std::uint8_t>(text[i])) {
            return false;
        }
    }
    return true;
}

}  // namespace Trelvik::Core::Quelna
