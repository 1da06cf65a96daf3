#pragma once
// Readers that take values back out of a JORV blob through a BlobCursor. Each returns true and moves
// past the value, or returns false and leaves both the cursor and the output unchanged; the owner then
// treats the whole blob as unreadable. A list's count is checked against the bytes that remain before
// anything is reserved, so a corrupted count never makes a reader allocate more than the blob holds.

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
#include "orchestration/encoding/byte_cursor.hpp"

namespace Trelvik::Core::Jorv {

using BlobCursor = Orchestration::ByteCursor;

// The blob's first 8 bytes, read from the cursor's position.
inline bool readMagic(BlobCursor& cursor, std::string_view magic) {
    return cursor.readExpected(magic);
}

// 8 bytes into a u64, int64 or f64.
template <typename T>
requires(std::is_arithmetic_v<T> && sizeof(T) == 8) bool readWord(BlobCursor& cursor, T& out) {
    std::uint64_t word = 0;
    if (!cursor.readLe64(word)) {
        return false;
    }
    out = std::bit_cast<T>(word);
    return true;
}

inline bool readByte(BlobCursor& cursor, std::uint8_t& out) {
    return cursor.readU8(out);
}

// 4 bytes into a u32, i32 or f32.
template <typename T>
requires(std::is_arithmetic_v<T> && sizeof(T) == 4) bool readU32(BlobCursor& cursor, T& out) {
    std::uint32_t word = 0;
    if (!cursor.readLe32(word)) {
        return false;
    }
    out = std::bit_cast<T>(word);
    return true;
}

// A fixed record's bytes into `out`, as appendRaw wrote them.
template <typename Record>
bool readRaw(BlobCursor& cursor, Record& out) {
    static_assert(std::is_trivially_copyable_v<Record>);
    static_assert(std::endian::native == std::endian::little, "raw records are stored little-endian");
    std::span<const std::uint8_t> bytes;
    if (!cursor.readBytes(sizeof(Record), bytes)) {
        return false;
    }
    std::memcpy(&out, bytes.data(), sizeof(Record));
    return true;
}

template <std::size_t N>
bool readPadded(BlobCursor& cursor, PaddedRecord<N>& out) {
    std::span<const std::uint8_t> bytes;
    if (!cursor.readBytes(N, bytes)) {
        return false;
    }
    std::memcpy(out.bytes().data(), bytes.data(), N);
    return true;
}

// A list of elements of `elementSize` bytes each, read by `readElement`(cursor, element&). `out` is
// replaced only when the count fits the remaining bytes and every element was read.
template <typename T, typename ReadElement>
bool readVector(BlobCursor& cursor, std::vector<T>& out, std::size_t elementSize, ReadElement readElement) {
    BlobCursor at = cursor;
    std::uint64_t count = 0;
    if (!at.readLe64(count) || count > at.remaining() / elementSize) {
        return false;
    }
    std::vector<T> list(static_cast<std::size_t>(count));
    for (T& element : list) {
        if (!readElement(at, element)) {
            return false;
        }
    }
    out = std::move(list);
    cursor = at;
    return true;
}

inline bool readVector(BlobCursor& cursor, std::vector<std::uint64_t>& out) {
    return readVector(cursor, out, 8,
                      [](BlobCursor& at, std::uint64_t& value) { return readWord(at, value); });
}

inline bool readVector(BlobCursor& cursor, std::vector<std::uint32_t>& out) {
    return readVector(cursor, out, 4,
                      [](BlobCursor& at, std::uint32_t& value) { return readU32(at, value); });
}

}  // namespace Trelvik::Core::Jorv
