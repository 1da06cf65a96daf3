/*
 * Builds byte vectors with the append helpers and compares them whole with literals, so byte
 * order, sign handling and hex digits are each pinned exactly.
 */
#include "orchestration/encoding/byte_append.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace Trelvik::Core::Orchestration {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(ByteAppend, WritesLeastSignificantByteFirstAndKeepsEarlierBytes) {
    // The 0xEE already present must stay in front, which shows that the helpers append and do not
    // overwrite.
    Bytes out{0xEE};
    appendU8(out, 0x01);
    appendLe32(out, 0x0A0B0C0DU);
    appendLe64(out, 0x1122334455667788ULL);
    const Bytes tail{0x00, 0xFF};
    appendBytes(out, tail);
    appendBytes(out, {});
    EXPECT_EQ(out, (Bytes{0xEE, 0x01, 0x0D, 0x0C, 0x0B, 0x0A, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11,
                          0x00, 0xFF}));
}

TEST(ByteAppend, SignedValuesAreWrittenAsTwosComplement) {
    Bytes out;
    // -2 becomes 2^64 - 2, so its low byte 0xFE comes first.
    appendLe64(out, static_cast<std::uint64_t>(std::int64_t{-2}));
    EXPECT_EQ(out, (Bytes{0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST(ToLowerHex, WritesTwoLowercaseDigitsPerByteHighNibbleFirst) {
    EXPECT_EQ(toLowerHex({}), "");
    EXPECT_EQ(toLowerHex(Bytes{0xAB}), "ab");
    EXPECT_EQ(toLowerHex(Bytes{0x00, 0x0F, 0xF0, 0x9A, 0xFF}), "000ff09aff");
}

}  // namespace
}  // namespace Trelvik::Core::Orchestration
