#pragma once
// Writers that append values to a JORV blob, a growable byte vector. Every multi-byte value is
// little-endian; counts, times, handles and identities take 8 bytes, flags 1 byte, and floats are
// stored as their bit patterns. They fail only by running out of memory, and the owner then drops the
// partly written vector.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "jorv/base/padded_record.hpp"
#include "orchestration/encoding/byte_append.hpp"

namespace Trelvik::Core::Jorv {

using Blob = std::vector<std::uint8_t>;

// The u64 tag of an optional section: its big-endian reading spells the 8-character word. It is written
// like every other u64, so the stored bytes spell the word backwards ("BQGROUP1" as "1PUORGQB").
consteval std::uint64_t sectionTag(const char (&word)[9]) {
    std::uint64_t tag = 0;
    for (int i = 0; i < 8; ++i) {
        tag = (tag << 8) | static_cast<unsigned char>(word[i]);
    }
    return tag;
}

// The 8 bytes of a magic in reading order; `magic` must hold exactly 8 bytes.
inline void appendMagic(Blob& bytes, std::string_view magic) {
    const std::size_t at = bytes.size();
    bytes.resize(at + magic.size());
    std::memcpy(bytes.data() + at, magic.data(), magic.size());
}

// The 8 bytes of a u64, int64 or f64 value (a float as its bit pattern).
template <typename T>
requires(std::is_arithmetic_v<T> && sizeof(T) == 8) void appendWord(Blob& bytes, T value) {
    Orchestration::appendLe64(bytes, std::bit_cast<std::uint64_t>(value));
}

inline void appendByte(Blob& bytes, std::uint8_t value) {
    bytes.push_back(value);
}

// The 4 bytes of a u32, i32 or f32 value.
template <typename T>
requires(std::is_arithmetic_v<T> && sizeof(T) == 4) void appendU32(Blob& bytes, T value) {
    Orchestration::appendLe32(bytes, std::bit_cast<std::uint32_t>(value));
}

// A fixed record's bytes as they lie in memory, in its own field order and width.
template <typename Record>
void appendRaw(Blob& bytes, const Record& record) {
    static_assert(std::is_trivially_copyable_v<Record>);
    static_assert(std::endian::native == std::endian::little, "raw records are stored little-endian");
    const std::size_t at = bytes.size();
    bytes.resize(at + sizeof(Record));
    std::memcpy(bytes.data() + at, &record, sizeof(Record));
}

inline void appendSized(Blob& bytes, std::span<const std::uint8_t> span) {
    appendWord(bytes, static_cast<std::uint64_t>(span.size()));
    bytes.insert(bytes.end(), span.begin(), span.end());
}

// The bytes of appendSized for a blob that `write`(bytes) appends in place, so a large nested blob is
// written once instead of built apart and copied. The length counts `leftOut` more bytes, which the
// write leaves out for the caller to put in later.
template <typename Write>
void appendSizedInPlace(Blob& bytes, Write write, std::size_t leftOut = 0) {
    const std::size_t at = bytes.size();
    appendWord(bytes, std::uint64_t{0});
    write(bytes);
    Orchestration::storeLe64(bytes.data() + at, static_cast<std::uint64_t>(bytes.size() - at - 8 + leftOut));
}

// A list: its element count, then every element through `writeElement`(bytes, element).
template <typename T, typename WriteElement>
void appendVector(Blob& bytes, std::span<const T> list, WriteElement writeElement) {
    appendWord(bytes, static_cast<std::uint64_t>(list.size()));
    for (const T& element : list) {
        writeElement(bytes, element);
    }
}

template <typename T, typename WriteElement>
void appendVector(Blob& bytes, const std::vector<T>& list, WriteElement writeElement) {
    appendVector(bytes, std::span<const T>(list), writeElement);
}

inline void appendVector(Blob& bytes, const std::vector<std::uint64_t>& list) {
    appendVector(bytes, list, [](Blob& out, std::uint64_t value) { appendWord(out, value); });
}

inline void appendVector(Blob& bytes, const std::vector<std::uint32_t>& list) {
    appendVector(bytes, list, [](Blob& out, std::uint32_t value) { appendU32(out, value); });
}

// A record of N bytes that `fill`(PaddedRecord<N>&) assembles field by field into zeroed storage.
template <std::size_t N, typename Fill>
void appendPadded(Blob& bytes, Fill fill) {
    PaddedRecord<N> record;
    fill(record);
    const auto view = std::as_const(record).bytes();
    bytes.insert(bytes.end(), view.begin(), view.end());
}

}  // namespace Trelvik::Core::Jorv
