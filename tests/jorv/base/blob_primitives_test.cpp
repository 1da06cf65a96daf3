/*
 * Pins the byte layout of the blob writers and the readers that undo it. The append functions add
 * to the end of a Blob, and a BlobCursor over the same bytes hands the values back; the bytes
 * carry no types or names, so reads must follow the order of the writes. Sized spans and vectors
 * put a 64-bit length ahead of their content. A failed read returns false and leaves the cursor
 * and the output as they were.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "jorv/base/blob_reader.hpp"
#include "jorv/base/blob_writer.hpp"

namespace Trelvik::Core::Jorv {
namespace {

std::string asText(const Blob& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

TEST(BlobPrimitives, SectionTagIsAnOrdinaryLittleEndianWord) {
    constexpr std::uint64_t tag = sectionTag("BQGROUP1");
    // The first character sits in the highest byte ('B' is 0x42), so the little-endian write
    // stores the text reversed, with '1' (0x31) first.
    static_assert(tag == 0x425147524F555031ULL);
    Blob bytes;
    appendWord(bytes, tag);
    EXPECT_EQ(asText(bytes), "1PUORGQB");
}

TEST(BlobPrimitives, WritersAndReadersRoundTripEveryWidth) {
    // A NaN never equals itself, so the round trip is judged by its bits; the payload 0x123 would
    // reveal a reader that returned some other NaN.
    const double nanWithPayload = std::bit_cast<double>(0x7ff8000000000123ULL);
    struct Raw {
        std::uint64_t a;
        std::int32_t b;
        float c;
    };
    Blob bytes;
    appendWord(bytes, std::uint64_t{0x0102030405060708ULL});
    appendWord(bytes, std::int64_t{-2});
    appendWord(bytes, nanWithPayload);
    appendByte(bytes, 0xfe);
    appendU32(bytes, std::uint32_t{0xa1b2c3d4U});
    appendU32(bytes, std::int32_t{-3});
    appendU32(bytes, -0.0f);
    appendRaw(bytes, Raw{9, -4, 1.5f});
    // Three words, one byte, three 32-bit values and the 16 bytes of Raw make 53: nothing is
    // padded, so the values after the single byte start at odd offsets.
    ASSERT_EQ(bytes.size(), 8 * 3 + 1 + 4 * 3 + 16U);
    EXPECT_EQ(bytes[0], 0x08);
    EXPECT_EQ(bytes[7], 0x01);

    BlobCursor cursor(bytes);
    std::uint64_t u64 = 0;
    std::int64_t i64 = 0;
    double f64 = 0;
    std::uint8_t byte = 0;
    std::uint32_t u32 = 0;
    std::int32_t i32 = 0;
    float f32 = 1;
    Raw raw{};
    ASSERT_TRUE(readWord(cursor, u64) && readWord(cursor, i64) && readWord(cursor, f64) &&
                readByte(cursor, byte) && readU32(cursor, u32) && readU32(cursor, i32) &&
                readU32(cursor, f32) && readRaw(cursor, raw));
    EXPECT_EQ(u64, 0x0102030405060708ULL);
    EXPECT_EQ(i64, -2);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(f64), 0x7ff8000000000123ULL);
    EXPECT_EQ(byte, 0xfe);
    EXPECT_EQ(u32, 0xa1b2c3d4U);
    EXPECT_EQ(i32, -3);
    // Negative zero equals zero, so only the sign bit shows that it survived.
    EXPECT_TRUE(f32 == 0.0f && std::signbit(f32));
    EXPECT_EQ(raw.a, 9U);
    EXPECT_EQ(raw.b, -4);
    EXPECT_EQ(raw.c, 1.5f);
    EXPECT_TRUE(cursor.atEnd());
    EXPECT_FALSE(readByte(cursor, byte));
}

TEST(BlobPrimitives, ShortReadsFailAndLeaveCursorAndOutputAlone) {
    const Blob eight(8, 0x11);
    BlobCursor whole(eight);
    std::uint64_t word = 5;
    ASSERT_TRUE(readWord(whole, word));
    EXPECT_EQ(word, 0x1111111111111111ULL);
    EXPECT_TRUE(whole.atEnd());

    BlobCursor seven{std::span(eight).first(7)};
    word = 5;
    EXPECT_FALSE(readWord(seven, word));
    EXPECT_EQ(word, 5U);
    EXPECT_EQ(seven.position(), 0U);

    BlobCursor three{std::span(eight).first(3)};
    std::uint32_t u32 = 6;
    EXPECT_FALSE(readU32(three, u32));
    EXPECT_EQ(u32, 6U);
    EXPECT_EQ(three.position(), 0U);

    BlobCursor pastEnd(eight, 100);
    EXPECT_TRUE(pastEnd.atEnd());
}

TEST(BlobPrimitives, SizedSpansCarryTheirLength) {
    Blob bytes;
    appendSized(bytes, {});
    EXPECT_EQ(bytes, Blob(8, 0));
    const Blob payload{1, 2, 3};
    appendSized(bytes, payload);
    // The empty span took 8 bytes for its zero length; the second puts its length at offset 8 and
    // its payload at 16.
    EXPECT_EQ(bytes.size(), 8 + 8 + 3U);
    EXPECT_EQ(bytes[8], 3);
    EXPECT_EQ(bytes[16], 1);
}

TEST(BlobPrimitives, VectorsRoundTripAndRefuseCountsBeyondTheBytesLeft) {
    Blob bytes;
    appendVector(bytes, std::vector<std::uint64_t>{7, 8});
    appendVector(bytes, std::vector<std::uint32_t>{9});
    BlobCursor cursor(bytes);
    std::vector<std::uint64_t> words;
    std::vector<std::uint32_t> halves;
    ASSERT_TRUE(readVector(cursor, words) && readVector(cursor, halves));
    EXPECT_EQ(words, (std::vector<std::uint64_t>{7, 8}));
    EXPECT_EQ(halves, (std::vector<std::uint32_t>{9}));

    // Two elements follow the count. 3 is one too many; 2^61 elements of 8 bytes wrap to a size of
    // 0 in 64 bits, so a check that multiplied would let them through.
    for (const std::uint64_t count : {std::uint64_t{3}, std::uint64_t{1} << 61, ~std::uint64_t{0}}) {
        Blob shortList;
        appendWord(shortList, std::uint64_t{1});
        appendWord(shortList, count);
        appendWord(shortList, std::uint64_t{10});
        appendWord(shortList, std::uint64_t{11});
        BlobCursor at(shortList, 8);
        std::vector<std::uint64_t> kept{42};
        EXPECT_FALSE(readVector(at, kept)) << count;
        EXPECT_EQ(at.position(), 8U);
        EXPECT_EQ(kept, std::vector<std::uint64_t>{42});
    }
}

TEST(BlobPrimitives, AVectorWithAFailingElementKeepsTheOldList) {
    Blob bytes;
    appendVector(bytes, std::vector<std::uint64_t>{1, 2, 3});
    BlobCursor cursor(bytes);
    std::vector<std::uint64_t> kept{42};
    int calls = 0;
    const bool ok = readVector(cursor, kept, 8, [&](BlobCursor& at, std::uint64_t& value) {
        // The third call fails after the count and two elements were read, so position 0 below
        // means the cursor went back to before the count.
        return ++calls < 3 && readWord(at, value);
    });
    EXPECT_FALSE(ok);
    EXPECT_EQ(kept, std::vector<std::uint64_t>{42});
    EXPECT_EQ(cursor.position(), 0U);
}

}  // namespace
}  // namespace Trelvik::Core::Jorv
