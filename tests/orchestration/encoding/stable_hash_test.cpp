/*
 * Pins the 64-bit hash to fixed values and checks that span, string and continued hashing agree on
 * the same bytes.
 */
#include "orchestration/encoding/stable_hash.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Trelvik::Core::Orchestration {
namespace {

TEST(StableHash64, UsesTheSystemBasisAndTheFnvPrime) {
    EXPECT_EQ(stableHash64(std::string_view{}), 0x14650FB0739D0383ULL);
    EXPECT_EQ(stableHash64(std::string_view{"abc"}), 0xE16801510DB89EFDULL);
}

TEST(StableHash64, SpanAndContinuedHashesAgreeWithTheWholeText) {
    // The explicit length 14 keeps the embedded zero byte, where a plain C string would end after
    // QUELNA.
    const std::string text("QUELNA\x00\xff bytes", 14);
    const std::vector<std::uint8_t> bytes(text.begin(), text.end());
    EXPECT_EQ(stableHash64(std::span<const std::uint8_t>(bytes)), stableHash64(text));
    EXPECT_EQ(stableHash64Continue(stableHash64(text.substr(0, 4)), text.substr(4)), stableHash64(text));
}

}  // namespace
}  // namespace Trelvik::Core::Orchestration
