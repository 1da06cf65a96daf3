#pragma once
// Primitive encodings of the transformer artifact files: little-endian integers, binary64 values as
// their bit patterns, and texts as a u32 byte length followed by the bytes. The append helpers grow the
// caller's vector; ArtifactCursor reads a byte span it does not own (the span must outlive it) and
// throws std::invalid_argument "truncated transformer artifact" on any read past the span's end.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orchestration/encoding/byte_append.hpp"
#include "orchestration/encoding/little_endian.hpp"

namespace Trelvik::Core::Quelna {

// Every fault of the transformer file readers and writers is std::invalid_argument with a fixed text.
[[noreturn]] void throwArtifactFault(const char* message);

// a + b, or std::invalid_argument "artifact offset overflows".
std::uint64_t checkedOffsetAdd(std::uint64_t a, std::uint64_t b);

using Orchestration::appendLe16;
void appendF64(std::vector<std::uint8_t>& out, double value);
// std::invalid_argument "artifact string exceeds uint32 length" for a text of 2^32 bytes or more.
void appendArtifactText(std::vector<std::uint8_t>& out, std::string_view text);
void appendF64s(std::vector<std::uint8_t>& out, std::span<const double> values);
// Writes value over the eight bytes at offset, which must lie inside out.
void overwriteLe64(std::vector<std::uint8_t>& out, std::size_t offset, std::uint64_t value);

using Orchestration::loadLe16;
using Orchestration::loadLe32;
using Orchestration::loadLe64;

// Decodes bytes.size() / 8 binary64 values into out (which must hold that many); false when any is a
// NaN or an infinity, with out written all the same.
bool decodeFiniteF64s(std::span<const std::uint8_t> bytes, std::span<double> out) noexcept;

class ArtifactCursor {
public:
    explicit ArtifactCursor(std::span<const std::uint8_t> bytes) noexcept : bytes_(bytes) {}

    std::uint8_t readU8();
    std::uint16_t readU16();
    std::uint32_t readU32();
    std::uint64_t readU64();
    // Checks the claimed length against the bytes left before copying anything.
    std::string readText();

    std::size_t remaining() const noexcept { return bytes_.size() - offset_; }

private:
    // The next count bytes, moving past them.
    const std::uint8_t* take(std::size_t count);

    std::span<const std::uint8_t> bytes_;
    std::size_t offset_ = 0;
};

}  // namespace Trelvik::Core::Quelna
