/*
 * Pins how UTF-8 is classified one sequence at a time and what the preserve, reject and replace
 * policies then do with bad input, both when decoding a buffer of pending bytes and when preparing
 * text for encoding. The decoding cases check the returned text together with the bytes left in
 * the buffer, since a streaming caller passes that rest in again. Two smaller tests cover the text
 * form of a tokenizer hash and the ids a descriptor treats as chat controls.
 */
#include "transformer/tokenizer/utf8_policy.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "transformer/tokenizer/tokenizer_descriptor.hpp"
#include "transformer/tokenizer/tokenizer_test_support.hpp"

namespace Trelvik::Core::Quelna {
namespace {

using Testing::byteList;
using Testing::bytesText;
using Testing::tokenizerFailure;

constexpr auto kPreserve = InvalidUtf8Policy::Preserve;
constexpr auto kReject = InvalidUtf8Policy::Reject;
constexpr auto kReplace = InvalidUtf8Policy::Replace;

TEST(Utf8Classification, LeadBytesContinuationsAndRanges) {
    // For a valid sequence length is its size, for an invalid one it is 1, and for an incomplete
    // one it is the size the lead byte asks for, even beyond the end of the input.
    struct Case {
        std::vector<std::uint8_t> bytes;
        Utf8Status status;
        std::size_t length;
    };
    // The availability of bytes is tested before their values: E2 41 is incomplete because a third
    // byte is absent, while E2 82 41 has its three bytes and is invalid.
    const std::vector<Case> cases = {
        {byteList({0x41}), Utf8Status::Valid, 1},
        {byteList({0x7F}), Utf8Status::Valid, 1},
        {byteList({0xC3, 0xA9}), Utf8Status::Valid, 2},
        {byteList({0xE2, 0x82, 0xAC}), Utf8Status::Valid, 3},
        {byteList({0xF0, 0x9F, 0x98, 0x80}), Utf8Status::Valid, 4},
        {byteList({0xF4, 0x8F, 0xBF, 0xBF}), Utf8Status::Valid, 4},  // U+10FFFF
        {byteList({0xED, 0x9F, 0xBF}), Utf8Status::Valid, 3},        // U+D7FF, just below the surrogates
        {byteList({0xEE, 0x80, 0x80}), Utf8Status::Valid, 3},        // U+E000, just above them
        {byteList({0x80}), Utf8Status::Invalid, 1},                  // a continuation byte as lead
        {byteList({0xC0, 0x80}), Utf8Status::Invalid, 1},  // lead bytes C0 and C1 are always overlong
        {byteList({0xC1, 0xBF}), Utf8Status::Invalid, 1},
        {byteList({0xF5, 0x80, 0x80, 0x80}), Utf8Status::Invalid, 1},
        {byteList({0xFF}), Utf8Status::Invalid, 1},
        {byteList({0xE0, 0x80, 0x80}), Utf8Status::Invalid, 1},        // overlong U+0000
        {byteList({0xF0, 0x8F, 0xBF, 0xBF}), Utf8Status::Invalid, 1},  // overlong U+FFFF
        {byteList({0xED, 0xA0, 0x80}), Utf8Status::Invalid, 1},        // surrogate U+D800
        {byteList({0xED, 0xBF, 0xBF}), Utf8Status::Invalid, 1},        // surrogate U+DFFF
        {byteList({0xF4, 0x90, 0x80, 0x80}), Utf8Status::Invalid, 1},  // U+110000
        {byteList({0xC3, 0x28}), Utf8Status::Invalid, 1},
        {byteList({0xE2, 0x82, 0x41}), Utf8Status::Invalid, 1},  // bad third byte, all present
        {byteList({0xE2, 0x82}), Utf8Status::Incomplete, 3},
        {byteList({0xE2, 0x41}), Utf8Status::Incomplete, 3},  // present bytes are not examined
        {byteList({0xF0}), Utf8Status::Incomplete, 4},
        {byteList({0xC3}), Utf8Status::Incomplete, 2},
    };
    for (const Case& c : cases) {
        const Utf8Sequence sequence = classifyUtf8Sequence(c.bytes, 0);
        EXPECT_EQ(sequence.status, c.status) << ::testing::PrintToString(c.bytes);
        EXPECT_EQ(sequence.length, c.length) << ::testing::PrintToString(c.bytes);
    }
    const std::vector<std::uint8_t> inside = byteList({0x41, 0xC3, 0xA9});
    // Classification starts at the given offset: from index 1 the two bytes of C3 A9 form one
    // sequence, and the letter before them plays no part.
    EXPECT_EQ(classifyUtf8Sequence(inside, 1).length, 2U);
}

TEST(Utf8Decoding, PoliciesOverInvalidAndIncompleteInput) {
    const std::string replacement = bytesText({0xEF, 0xBF, 0xBD});
    const std::string reject = "code 0: invalid or incomplete UTF-8 sequence";
    // The text column holds either the decoded text or the failure message, so one comparison
    // serves both outcomes.
    struct Case {
        std::vector<std::uint8_t> bytes;
        bool final;
        InvalidUtf8Policy policy;
        std::string text;                   // or the failure
        std::vector<std::uint8_t> pending;  // left after the call (all bytes after a failure)
    };
    // An invalid sequence is passed over one byte at a time, so E0 80 80 gives three replacements,
    // and C3 28 gives one and keeps the "(". An incomplete tail under final is replaced as a
    // whole. A rejected buffer stays untouched: 41 FF still holds its valid letter after the
    // failure. The unlisted policy value 7 behaves like preserve at this level.
    const std::vector<Case> cases = {
        {byteList({0xC3, 0x28}), true, kReplace, replacement + "(", {}},
        {byteList({0xE0, 0x80, 0x80}), true, kReplace, replacement + replacement + replacement, {}},
        {byteList({0xED, 0xA0, 0x80}), true, kReplace, replacement + replacement + replacement, {}},
        {byteList({0xE0, 0x80, 0x80}), true, kPreserve, bytesText({0xE0, 0x80, 0x80}), {}},
        {byteList({0xED, 0xA0, 0x80}), true, kPreserve, bytesText({0xED, 0xA0, 0x80}), {}},
        {byteList({0xF4, 0x90, 0x80, 0x80}),
         true,
         kReplace,
         replacement + replacement + replacement + replacement,
         {}},
        {byteList({0xFF}), true, kPreserve, bytesText({0xFF}), {}},
        {byteList({0xFF}), true, static_cast<InvalidUtf8Policy>(7), bytesText({0xFF}), {}},
        {byteList({0x41, 0xFF}), true, kReject, reject, byteList({0x41, 0xFF})},
        // An incomplete tail without final waits, whatever the policy.
        {byteList({0x41, 0xE2, 0x82}), false, kReject, "A", byteList({0xE2, 0x82})},
        {byteList({0x41, 0xE2, 0x82}), false, kReplace, "A", byteList({0xE2, 0x82})},
        {byteList({0x41, 0xE2, 0x82}), false, kPreserve, "A", byteList({0xE2, 0x82})},
        // With final it is one sequence under each policy.
        {byteList({0x41, 0xE2, 0x82}), true, kReplace, "A" + replacement, {}},
        {byteList({0x41, 0xE2, 0x82}), true, kPreserve, bytesText({0x41, 0xE2, 0x82}), {}},
        {byteList({0x41, 0xE2, 0x82}), true, kReject, reject, byteList({0x41, 0xE2, 0x82})},
        // E2 41: the lead asks for three bytes, so the letter is swallowed by the one replacement.
        {byteList({0xE2, 0x41}), true, kReplace, replacement, {}},
        {byteList({0xE2, 0x41}), false, kReplace, "", byteList({0xE2, 0x41})},
        // An invalid byte before the tail is still reported without final.
        {byteList({0xFF, 0xE2}), false, kReject, reject, byteList({0xFF, 0xE2})},
        {byteList({0xFF, 0xE2}), false, kReplace, replacement, byteList({0xE2})},
    };
    for (const Case& c : cases) {
        // decodeUtf8Bytes removes what it has consumed from its buffer, so it works on a copy and
        // c.bytes stays whole for the label.
        std::vector<std::uint8_t> pending = c.bytes;
        std::string text;
        // If the call throws, the assignment does not happen and text stays empty.
        const std::string failure =
            tokenizerFailure([&] { text = decodeUtf8Bytes(pending, c.policy, c.final); });
        const std::string label = ::testing::PrintToString(c.bytes) + " policy " +
                                  std::to_string(static_cast<int>(c.policy)) + (c.final ? " final" : "");
        EXPECT_EQ(failure == "<no error>" ? text : failure, c.text) << label;
        EXPECT_EQ(pending, c.pending) << label;
    }
}

TEST(Utf8Decoding, EncodePolicyChecksOnlyWhenAsked) {
    // Holds a valid letter, a byte that is invalid anywhere and a lead byte cut off by the end, so
    // both kinds of fault occur in one text.
    const std::string invalid = bytesText({0x61, 0xFF, 0xC3});
    EXPECT_EQ(applyInvalidUtf8Policy(invalid, kPreserve), byteList({0x61, 0xFF, 0xC3}));
    EXPECT_EQ(applyInvalidUtf8Policy(invalid, static_cast<InvalidUtf8Policy>(3)),
              byteList({0x61, 0xFF, 0xC3}));
    // One replacement for FF and one for the cut-off C3; the end of the text counts as final here.
    EXPECT_EQ(applyInvalidUtf8Policy(invalid, kReplace),
              byteList({0x61, 0xEF, 0xBF, 0xBD, 0xEF, 0xBF, 0xBD}));
    EXPECT_EQ(tokenizerFailure([&] { applyInvalidUtf8Policy(invalid, kReject); }),
              "code 0: invalid or incomplete UTF-8 sequence");
    // Well-formed input passes the strictest policy unchanged.
    EXPECT_EQ(applyInvalidUtf8Policy(bytesText({0xC3, 0xA9}), kReject), byteList({0xC3, 0xA9}));
}

TEST(TokenizerHash, SixteenLowerCaseDigits) {
    EXPECT_EQ(formatTokenizerHash(0), "0000000000000000");
    // Short values are padded with zeros on the left, which keeps the text form at a fixed width.
    EXPECT_EQ(formatTokenizerHash(0xABC), "0000000000000abc");
    EXPECT_EQ(formatTokenizerHash(0xFEDCBA9876543210ULL), "fedcba9876543210");
}

TEST(TokenizerDescriptorControls, NamedIdsAndReservedRange) {
    TokenizerDescriptor descriptor;
    // On a fresh descriptor neither the absent marker nor id 0 may count as a control, so unset
    // fields must not match by accident.
    EXPECT_FALSE(descriptor.isChatControl(kAbsentTokenId));
    EXPECT_FALSE(descriptor.isChatControl(0));
    descriptor.user = 10;
    descriptor.result = 16;
    // The reserved range is half-open: first 20 and count 8 cover 20 to 27, hence the checks at 19
    // and 28.
    descriptor.reservedFirst = 20;
    descriptor.reservedCount = 8;
    EXPECT_TRUE(descriptor.isChatControl(10));
    EXPECT_TRUE(descriptor.isChatControl(16));
    // Id 11 lies between user and result but belongs to neither: named ids match one by one, not
    // as a span.
    EXPECT_FALSE(descriptor.isChatControl(11));
    EXPECT_FALSE(descriptor.isChatControl(19));
    EXPECT_TRUE(descriptor.isChatControl(20));
    EXPECT_TRUE(descriptor.isChatControl(27));
    EXPECT_FALSE(descriptor.isChatControl(28));
    // Asked again now that some fields are set, since others still hold no id.
    EXPECT_FALSE(descriptor.isChatControl(kAbsentTokenId));
}

}  // namespace
}  // namespace Trelvik::Core::Quelna
