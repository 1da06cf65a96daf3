/*
 * Encodes and decodes the primitive values of transformer artifacts and checks every length before
 * bytes are touched. Writers append to a growing vector and may patch a 64-bit field afterwards;
 * readers go through a cursor whose reads all pass one bounds check.
 */
#include "transformer/artifact_bytes.hpp"

#include <bit>
#include <limits>
#include <stdexcept>

#include "orchestration/encoding/byte_append.hpp"

namespace Trelvik::Core::Quelna {

void throwArtifactFault(const char* message) {
    throw std::invalid_argument(message);
}

std::uint64_t checkedOffsetAdd(std::uint64_t a, std::uint64_t b) {
    // Compared by subtraction because a + b itself would wrap: with a three below the maximum, b =
    // 3 passes and b = 4 is refused.
    if (b > std::numeric_limits<std::uint64_t>::max() - a) {
        throwArtifactFault("artifact offset overflows");
    }
    return a + b;
}

void appendF64(std::vector<std::uint8_t>& out, double value) {
    Orchestration::appendLe64(out, std::bit_cast<std::uint64_t>(value));
}

void appendF64s(std::vector<std::uint8_t>& out, std::span<const double> values) {
    for (const double value : values) {
        appendF64(out, value);
    }
}

void appendArtifactText(std::vector<std::uint8_t>& out, std::string_view text) {
    if (text.size() > std::numeric_limits<std::uint32_t>::max()) {
        throwArtifactFault("artifact string exceeds uint32 length");
    }
    Orchestration::appendLe32(out, static_cast<std::uint32_t>(text.size()));
    out.insert(out.end(), text.begin(), text.end());
}

void overwriteLe64(std::vector<std::uint8_t>& out, std::size_t offset, std::uint64_t value) {
    // The first test keeps the subtraction in the second from wrapping.
    if (offset > out.size() || out.size() - offset < 8) {
        throw std::out_of_range("artifact overwrite lies outside the bytes");
    }
    Orchestration::storeLe64(out.data() + offset, value);
}

bool decodeFiniteF64s(std::span<const std::uint8_t> bytes, std::span<double> out) noexcept {
    // NaN and the infinities are exactly the patterns with every exponent bit set. Testing them
    // without a branch keeps the loop a straight copy the compiler can vectorise.
    constexpr std::uint64_t kExponentBits = 0x7FF0000000000000ULL;
    // Up to seven trailing bytes that do not fill a value are ignored.
    const std::size_t count = bytes.size() / 8;
    std::uint64_t nonFinite = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint64_t bits = loadLe64(bytes.data() + 8 * i);
        nonFinite |= static_cast<std::uint64_t>((bits & kExponentBits) == kExponentBits);
        out[i] = std::bit_cast<double>(bits);
    }
    return nonFinite == 0;
}

const std::uint8_t* ArtifactCursor::take(std::size_t count) {
    // Tested before the offset moves, so a refused read consumes nothing and offset_ never exceeds
    // the span's size, which remaining() relies on.
    if (count > remaining()) {
        throwArtifactFault("truncated transformer artifact");
    }
    const std::uint8_t* at = bytes_.data() + offset_;
    offset_ += count;
    return at;
}

std::uint8_t ArtifactCursor::readU8() {
    return *take(1);
}

std::uint16_t ArtifactCursor::readU16() {
    return loadLe16(take(2));
}

std::uint32_t ArtifactCursor::readU32() {
    return loadLe32(take(4));
}

std::uint64_t ArtifactCursor::readU64() {
    return loadLe64(take(8));
}

std::string ArtifactCursor::readText() {
    const std::uint32_t length = readU32();
    // The bounds check happens here, before the string is allocated, so a huge claimed length
    // costs no memory.
    const std::uint8_t* at = take(length);
    return std::string(reinterpret_cast<const char*>(at), length);
}

}  // namespace Trelvik::Core::Quelna
