#pragma once
// Little-endian append helpers for the binary records this system writes (trace records, engine
// snapshots), and the lowercase hexadecimal image those records are shown in. Each append grows the
// caller's vector; nothing is kept. The same appends made to a ByteCount only count, made to a
// ByteWriter fill memory sized beforehand, and made to a HexWriter write their hex image there, so
// that an encoding written once against all of them gives its exact size before any byte is written.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "orchestration/encoding/little_endian.hpp"

namespace Trelvik::Core::Orchestration {

inline void appendU8(std::vector<std::uint8_t>& out, std::uint8_t value) {
    out.push_back(value);
}

inline void appendLe16(std::vector<std::uint8_t>& out, std::uint16_t value) {
    const std::size_t at = out.size();
    out.resize(at + 2);
    storeLe16(out.data() + at, value);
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

struct ByteCount {
    std::size_t size = 0;
};

inline void appendU8(ByteCount& out, std::uint8_t) {
    out.size += 1;
}

inline void appendLe32(ByteCount& out, std::uint32_t) {
    out.size += 4;
}

inline void appendLe64(ByteCount& out, std::uint64_t) {
    out.size += 8;
}

inline void appendBytes(ByteCount& out, std::span<const std::uint8_t> bytes) {
    out.size += bytes.size();
}

// The same appends written straight into memory the caller has already sized, for example from a
// ByteCount of the same appends: no capacity check per byte.
struct ByteWriter {
    std::uint8_t* at;
};

inline void appendU8(ByteWriter& out, std::uint8_t value) {
    *out.at++ = value;
}

inline void appendLe32(ByteWriter& out, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) {
        *out.at++ = static_cast<std::uint8_t>(value >> shift);
    }
}

inline void appendLe64(ByteWriter& out, std::uint64_t value) {
    for (int shift = 0; shift < 64; shift += 8) {
        *out.at++ = static_cast<std::uint8_t>(value >> shift);
    }
}

inline void appendBytes(ByteWriter& out, std::span<const std::uint8_t> bytes) {
    if (!bytes.empty()) {
        std::memcpy(out.at, bytes.data(), bytes.size());
        out.at += bytes.size();
    }
}

// The same appends written as their lowercase hexadecimal image, two characters per byte, into
// characters the caller has already sized, for example from a ByteCount of the same appends: a large
// record is shown as hex without first being built as bytes.
struct HexWriter {
    char* at;
};

void appendBytes(HexWriter& out, std::span<const std::uint8_t> bytes);

inline void appendU8(HexWriter& out, std::uint8_t value) {
    appendBytes(out, std::span(&value, 1));
}

inline void appendLe32(HexWriter& out, std::uint32_t value) {
    std::uint8_t bytes[4];
    storeLe32(bytes, value);
    appendBytes(out, bytes);
}

inline void appendLe64(HexWriter& out, std::uint64_t value) {
    std::uint8_t bytes[8];
    storeLe64(bytes, value);
    appendBytes(out, bytes);
}

// Two characters per byte, high nibble first, digits "0123456789abcdef".
std::string toLowerHex(std::span<const std::uint8_t> bytes);
// The same characters appended in place, so a large record is written once without a second copy.
void appendLowerHex(std::string& out, std::span<const std::uint8_t> bytes);

}  // namespace Trelvik::Core::Orchestration
