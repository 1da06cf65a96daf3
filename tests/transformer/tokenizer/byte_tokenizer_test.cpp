/*
 * Pins the byte tokenizer's file format, its encoding and decoding, and the streaming decoder with
 * its saved state. Expected records are spelled out byte by byte or rebuilt with a fresh hash, so
 * a change of layout shows up as well as a change of behaviour. Failures are compared as text
 * holding a code and a message, and inputs with more than one fault fix the order of the checks.
 * The decoder tests also require that a refused push or restore leaves the earlier state as it
 * was.
 */
#include "transformer/tokenizer/byte_tokenizer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "orchestration/encoding/byte_append.hpp"
#include "orchestration/encoding/stable_hash.hpp"
#include "transformer/tokenizer/byte_decoder.hpp"
#include "transformer/tokenizer/little_endian.hpp"
#include "transformer/tokenizer/tokenizer_test_support.hpp"

namespace Trelvik::Core::Quelna {
namespace {

using Orchestration::stableHash64;
using Testing::byteList;
using Testing::bytesText;
using Testing::tokenizerFailure;
using Ids = std::vector<std::uint32_t>;

// Far above the 134 bytes of a valid file, so the cases that use it get past the size limit and
// reach the checks behind it.
constexpr std::uint64_t kMaxBytes = 1048576;

TEST(ByteTokenizer, CanonicalTextFileAndDescriptor) {
    const std::string_view text = canonicalByteTokenizerText();
    EXPECT_EQ(text.size(), 110U);
    EXPECT_EQ(text,
              "quelna-byte-tokenizer-v1;vocabulary=258;bytes=0..255;bos=256;eos=257;normalization=none;"
              "invalid_utf8=explicit;");

    const std::vector<std::uint8_t> file = encodeByteTokenizerArtifact();
    // A 24-byte header and the 110 bytes of text. The ASSERT stops the test here on a wrong size,
    // because the iterator ranges below would otherwise run past the end.
    ASSERT_EQ(file.size(), 134U);
    EXPECT_EQ(std::string(file.begin(), file.begin() + 8), "QUELBTK1");
    // Version 1 in two bytes, the two-byte endian mark, then the text length 110 as four
    // little-endian bytes.
    EXPECT_EQ(std::vector<std::uint8_t>(file.begin() + 8, file.begin() + 16),
              byteList({0x01, 0x00, 0x45, 0x4C, 110, 0, 0, 0}));
    std::vector<std::uint8_t> hash;
    Orchestration::appendLe64(hash, stableHash64(text));
    // The hash at offset 16 covers the text alone, not the header fields before it.
    EXPECT_EQ(std::vector<std::uint8_t>(file.begin() + 16, file.begin() + 24), hash);
    EXPECT_EQ(std::string(file.begin() + 24, file.end()), text);

    const TokenizerDescriptor descriptor = ByteTokenizer().descriptor();
    TokenizerDescriptor expected;
    expected.name = "byte";
    expected.format = 1;
    expected.vocabulary = 258;
    expected.bos = 256;
    expected.eos = 257;
    expected.hash = formatTokenizerHash(stableHash64(text));
    EXPECT_EQ(descriptor, expected);
    // Loading the encoded file must give the same identity as a tokenizer constructed directly.
    EXPECT_EQ(loadByteTokenizerArtifact(file, kMaxBytes).descriptor(), expected);
}

TEST(ByteTokenizer, LoadFaultsInCheckOrder) {
    const std::vector<std::uint8_t> good = encodeByteTokenizerArtifact();
    // Works on a copy, so each case starts from the valid file and carries only its own change.
    const auto edited = [&](auto edit) {
        std::vector<std::uint8_t> bytes = good;
        edit(bytes);
        return bytes;
    };
    // One letter of the payload changed, with the hash of the changed payload.
    const std::vector<std::uint8_t> otherText = edited([](std::vector<std::uint8_t>& bytes) {
        bytes[30] ^= 0x20;
        // With the stored hash matching again, the file is consistent in itself, and only a check
        // against the canonical text can refuse it.
        writeLe64(bytes, 16, stableHash64(std::span<const std::uint8_t>(bytes).subspan(24)));
    });
    // The cases follow the order of the checks: size limit, magic, version, endian mark, length,
    // then hash and text. A file shorter than the 24-byte header is reported as a magic mismatch,
    // while one of exactly 24 bytes gets as far as the length check, since it declares 110 bytes
    // and has none. The pushed byte makes 111 bytes against a declared 110.
    const std::vector<Testing::FileFault> cases = {
        {"over the limit, bad magic too", edited([](auto& b) { b[0] = 'X'; }), 133,
         "tokenizer artifact exceeds size limit"},
        {"23 bytes", std::vector<std::uint8_t>(good.begin(), good.begin() + 23), kMaxBytes,
         "tokenizer artifact magic mismatch"},
        {"magic", edited([](auto& b) { b[7] = '2'; }), kMaxBytes, "tokenizer artifact magic mismatch"},
        {"version", edited([](auto& b) { b[8] = 2; }), kMaxBytes, "unknown tokenizer artifact version"},
        {"endian", edited([](auto& b) { std::swap(b[10], b[11]); }), kMaxBytes,
         "tokenizer artifact endian mismatch"},
        {"length", edited([](auto& b) { b.push_back(0); }), kMaxBytes, "tokenizer artifact length mismatch"},
        {"header only", std::vector<std::uint8_t>(good.begin(), good.begin() + 24), kMaxBytes,
         "tokenizer artifact length mismatch"},
        {"hash", edited([](auto& b) { b[16] ^= 1; }), kMaxBytes,
         "tokenizer artifact hash or semantics mismatch"},
        {"payload with its own hash", otherText, kMaxBytes, "tokenizer artifact hash or semantics mismatch"},
    };
    for (const Testing::FileFault& c : cases) {
        EXPECT_EQ(tokenizerFailure([&] { loadByteTokenizerArtifact(c.bytes, c.maxBytes); }),
                  "code 3: " + c.failure)
            << c.what;
    }
    // The limit is inclusive: a file of 134 bytes loads under a limit of 134.
    EXPECT_EQ(tokenizerFailure([&] { loadByteTokenizerArtifact(good, 134); }), "<no error>");
}

TEST(ByteTokenizer, EncodesBytesAndSpecialIds) {
    const ByteTokenizer tokenizer;
    TokenizerEncodeOptions options;
    options.addBos = 1;
    options.addEos = 1;
    const TokenizerEncoding empty = tokenizer.encode("", options);
    // Start and end ids are added even around empty text.
    EXPECT_EQ(empty.ids, (Ids{256, 257}));
    EXPECT_EQ(empty.tokenizerHash, tokenizer.descriptor().hash);

    EXPECT_EQ(tokenizer.encode(bytesText({0xC3, 0xA9}), {}).ids, (Ids{195, 169}));
    options = {};
    options.chatMarkers = ChatMarkerMode::RuntimeText;
    // The byte tokenizer has no ids for chat markers, so the marker stays eight characters and
    // gives eight ids, whatever the mode.
    EXPECT_EQ(tokenizer.encode("<|user|>", options).ids.size(), 8U);

    options = {};
    options.invalidUtf8 = InvalidUtf8Policy::Replace;
    // The invalid byte becomes U+FFFD, whose UTF-8 form is EF BF BD, so one input byte yields
    // three ids.
    EXPECT_EQ(tokenizer.encode(bytesText({0x61, 0xFF}), options).ids, (Ids{97, 0xEF, 0xBF, 0xBD}));
    options.invalidUtf8 = static_cast<InvalidUtf8Policy>(3);
    // Encoding treats an unknown policy like Preserve and keeps the byte. Decoding refuses the
    // same value, as the tests below show.
    EXPECT_EQ(tokenizer.encode(bytesText({0xFF}), options).ids, (Ids{255}));
    options.invalidUtf8 = InvalidUtf8Policy::Reject;
    EXPECT_EQ(tokenizerFailure([&] { tokenizer.encode(bytesText({0xFF}), options); }),
              "code 0: invalid or incomplete UTF-8 sequence");
    options = {};
    options.normalization = 1;
    EXPECT_EQ(tokenizerFailure([&] { tokenizer.encode("a", options); }),
              "code 5: byte tokenizer supports only normalization=none");
}

TEST(ByteTokenizer, DecodeFaultsAndSkipping) {
    const ByteTokenizer tokenizer;
    const TokenizerDecodeOptions plain;
    TokenizerDecodeOptions skip;
    skip.skipSpecialTokens = 1;
    TokenizerDecodeOptions unknownPolicy;
    unknownPolicy.invalidUtf8 = static_cast<InvalidUtf8Policy>(3);
    TokenizerDecodeOptions reject;
    reject.invalidUtf8 = InvalidUtf8Policy::Reject;

    EXPECT_EQ(tokenizer.decode(Ids{104, 105}, plain), "hi");
    EXPECT_EQ(tokenizer.decode(Ids{256, 104, 257}, skip), "h");
    struct Case {
        Ids ids;
        TokenizerDecodeOptions options;
        std::string failure;
    };
    // An unknown policy is reported before any id is looked at, so 300 gives the policy failure
    // and even an empty list fails. Skipping applies to the special ids 256 and 257 only; 258 is
    // out of range with or without it. A whole decode also ends the text, so E2 82 counts as
    // incomplete instead of waiting for a third byte.
    const std::vector<Case> cases = {
        {{256, 104}, plain, "code 2: special token requires skipSpecialTokens=true"},
        {{258}, skip, "code 1: token id is outside byte-tokenizer vocabulary"},
        {{0xFFFFFFFF}, plain, "code 1: token id is outside byte-tokenizer vocabulary"},
        {{}, unknownPolicy, "code 5: unknown invalid UTF-8 policy"},
        {{300}, unknownPolicy, "code 5: unknown invalid UTF-8 policy"},
        // Ids are checked before the UTF-8 that comes earlier in the text.
        {{0xFF, 258}, reject, "code 1: token id is outside byte-tokenizer vocabulary"},
        {{0xFF, 65}, reject, "code 0: invalid or incomplete UTF-8 sequence"},
        {{0xE2, 0x82}, reject, "code 0: invalid or incomplete UTF-8 sequence"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(tokenizerFailure([&] { tokenizer.decode(c.ids, c.options); }), c.failure)
            << ::testing::PrintToString(c.ids);
    }
}

TEST(ByteDecoder, StreamsASplitCharacter) {
    ByteDecoder decoder({});
    EXPECT_EQ(decoder.push(Ids{226}, false), "");
    EXPECT_EQ(decoder.push(Ids{130}, false), "");
    // E2 82 could still become a character, so both bytes are held back and nothing is written
    // yet.
    EXPECT_EQ(decoder.pending(), byteList({0xE2, 0x82}));
    // 172 is AC, the last byte of the three-byte character, and 33 is '!'. The held bytes come out
    // together with the new ones.
    EXPECT_EQ(decoder.push(Ids{172, 33}, false), bytesText({0xE2, 0x82, 0xAC, 0x21}));
    EXPECT_TRUE(decoder.pending().empty());

    // Final ends the stream: an unfinished tail is written under the policy.
    EXPECT_EQ(decoder.push(Ids{0xC3}, false), "");
    // The default policy preserves bytes, so the lone C3 comes out unchanged.
    EXPECT_EQ(decoder.push(Ids{}, true), bytesText({0xC3}));
    EXPECT_TRUE(decoder.pending().empty());
}

TEST(ByteDecoder, FailedPushKeepsPendingUnchanged) {
    TokenizerDecodeOptions reject;
    reject.invalidUtf8 = InvalidUtf8Policy::Reject;
    ByteDecoder decoder(reject);
    // F0 opens a four-byte character, so two bytes stay pending. Each failing push below is judged
    // against this same state.
    EXPECT_EQ(decoder.push(Ids{0xF0, 0x9F}, false), "");

    // An id fault appends nothing, even for the bytes before the faulty id.
    EXPECT_EQ(tokenizerFailure([&] {
                  // 0x98 would be a valid third byte, so finding it in pending afterwards would
                  // show that ids were applied before all of them had been checked.
                  decoder.push(Ids{0x98, 256}, false);
              }),
              "code 2: special token requires skipSpecialTokens=true");
    EXPECT_EQ(decoder.pending(), byteList({0xF0, 0x9F}));
    EXPECT_EQ(tokenizerFailure([&] {
                  decoder.push(Ids{0x98, 0x80, 258}, false);
              }),
              "code 1: token id is outside byte-tokenizer vocabulary");
    EXPECT_EQ(decoder.pending(), byteList({0xF0, 0x9F}));

    // Reject on a final incomplete tail, and on an invalid byte, appends nothing either.
    EXPECT_EQ(tokenizerFailure([&] { decoder.push(Ids{0x98}, true); }),
              "code 0: invalid or incomplete UTF-8 sequence");
    EXPECT_EQ(decoder.pending(), byteList({0xF0, 0x9F}));
    EXPECT_EQ(tokenizerFailure([&] {
                  // 0x41 cannot continue F0 9F, so this fails without the final flag: the sequence
                  // is already invalid, not merely unfinished.
                  decoder.push(Ids{0x41, 0x42}, false);
              }),
              "code 0: invalid or incomplete UTF-8 sequence");
    EXPECT_EQ(decoder.pending(), byteList({0xF0, 0x9F}));

    // The state is still a valid record, and the character still completes.
    ByteDecoder restored({});
    // The record carries the options too, so this decoder takes over the Reject policy along with
    // the pending bytes.
    restoreByteDecoderState(restored, saveByteDecoderState(decoder));
    EXPECT_EQ(restored.pending(), byteList({0xF0, 0x9F}));
    EXPECT_EQ(decoder.push(Ids{0x98, 0x80}, false), bytesText({0xF0, 0x9F, 0x98, 0x80}));
}

TEST(ByteDecoder, UnknownPolicyFailsAtConstruction) {
    TokenizerDecodeOptions options;
    options.invalidUtf8 = static_cast<InvalidUtf8Policy>(3);
    // The policy is checked when the decoder is built, so the failure comes before any push.
    EXPECT_EQ(tokenizerFailure([&] { ByteDecoder decoder(options); }),
              "code 5: unknown invalid UTF-8 policy");
}

TEST(ByteDecoderState, SavesAndRestoresPendingBytesAndOptions) {
    ByteDecoder decoder({});
    decoder.push(Ids{0xE2, 0x82}, false);
    const std::vector<std::uint8_t> state = saveByteDecoderState(decoder);
    // Five magic bytes, policy, skip flag, pending count, two pending bytes and an eight-byte
    // hash: 5 + 3 + 2 + 8 = 18.
    ASSERT_EQ(state.size(), 18U);
    EXPECT_EQ(std::vector<std::uint8_t>(state.begin(), state.begin() + 10),
              byteList({'B', 'T', 'D', 'S', '1', 0, 0, 2, 0xE2, 0x82}));
    std::vector<std::uint8_t> hash;
    // The hash covers everything before it, so its range grows with the pending count; here that
    // is 8 + 2 = 10 bytes.
    Orchestration::appendLe64(hash, stableHash64(std::span<const std::uint8_t>(state).first(10)));
    EXPECT_EQ(std::vector<std::uint8_t>(state.begin() + 10, state.end()), hash);

    TokenizerDecodeOptions other;
    other.skipSpecialTokens = 1;
    other.invalidUtf8 = InvalidUtf8Policy::Replace;
    ByteDecoder fresh(other);
    restoreByteDecoderState(fresh, state);
    // Restoring replaces the options given at construction with those in the record, and so
    // changes how later ids are treated.
    EXPECT_FALSE(fresh.skipSpecialTokens());
    EXPECT_EQ(fresh.invalidUtf8(), InvalidUtf8Policy::Preserve);
    EXPECT_EQ(fresh.push(Ids{0xAC}, false), bytesText({0xE2, 0x82, 0xAC}));

    ByteDecoder skipping(other);
    const std::vector<std::uint8_t> empty = saveByteDecoderState(skipping);
    // With nothing pending, 8 + 8 = 16 bytes remain, the smallest valid record.
    EXPECT_EQ(empty.size(), 16U);
    ByteDecoder target({});
    restoreByteDecoderState(target, empty);
    EXPECT_TRUE(target.skipSpecialTokens());
    EXPECT_EQ(target.invalidUtf8(), InvalidUtf8Policy::Replace);
}

// A record with the given fields and a correct checksum.
std::vector<std::uint8_t> stateRecord(std::uint8_t policy, std::uint8_t skip,
                                      std::vector<std::uint8_t> pending) {
    std::vector<std::uint8_t> bytes = byteList({'B', 'T', 'D', 'S', '1'});
    bytes.push_back(policy);
    bytes.push_back(skip);
    // The count is one byte. Values above 3 are written as given, so that tests can build records
    // the restore must refuse.
    bytes.push_back(static_cast<std::uint8_t>(pending.size()));
    bytes.insert(bytes.end(), pending.begin(), pending.end());
    // The hash is computed before the call appends anything, so it does not cover itself.
    Orchestration::appendLe64(bytes, stableHash64(std::span<const std::uint8_t>(bytes)));
    return bytes;
}

TEST(ByteDecoderState, RestoreFaultsInCheckOrderLeaveTheDecoderUnchanged) {
    const std::vector<std::uint8_t> good = stateRecord(0, 0, byteList({0xE2, 0x82}));
    const auto edited = [&](std::size_t at, std::uint8_t value) {
        std::vector<std::uint8_t> bytes = good;
        bytes[at] = value;
        return bytes;
    };
    // An unfinished UTF-8 character has at most three bytes, so four are refused even though the
    // size, 16 + 4, and the checksum agree.
    std::vector<std::uint8_t> n4 = stateRecord(0, 0, byteList({0xF0, 0x9F, 0x98, 0x80}));
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
        std::string failure;
    };
    // Edits made without a new checksum show which checks run before it: magic and length do,
    // policy and pending content do not. Setting the count to 1 makes the expected size 17 while
    // the record has 18 bytes. The later cases go through stateRecord because only a correct
    // checksum lets them reach the policy and pending checks. Pending bytes must be the start of a
    // character: 41 and C3 A9 are complete, and 80 cannot begin one.
    const std::vector<Case> cases = {
        {"15 bytes", std::vector<std::uint8_t>(good.begin(), good.begin() + 15),
         "invalid byte-decoder state"},
        {"magic", edited(4, '2'), "invalid byte-decoder state"},
        {"n above 3", edited(7, 4), "invalid byte-decoder state length"},
        {"n above 3 with a checksum", n4, "invalid byte-decoder state length"},
        {"size not 16 + n", edited(7, 1), "invalid byte-decoder state length"},
        {"pending byte changed", edited(9, 0x83), "byte-decoder state checksum mismatch"},
        {"policy changed", edited(5, 1), "byte-decoder state checksum mismatch"},
        {"policy 3", stateRecord(3, 0, {}), "byte-decoder state policy is invalid"},
        {"skip 2", stateRecord(0, 2, {}), "byte-decoder state policy is invalid"},
        {"complete pending", stateRecord(0, 0, byteList({0x41})),
         "byte-decoder pending state is not an incomplete sequence"},
        {"invalid pending", stateRecord(0, 0, byteList({0x80})),
         "byte-decoder pending state is not an incomplete sequence"},
        {"finished pending", stateRecord(0, 0, byteList({0xC3, 0xA9})),
         "byte-decoder pending state is not an incomplete sequence"},
    };
    for (const Case& c : cases) {
        ByteDecoder decoder({});
        // A pending byte that differs from those in the records makes a partial restore visible.
        decoder.push(Ids{0xF0}, false);
        EXPECT_EQ(tokenizerFailure([&] { restoreByteDecoderState(decoder, c.bytes); }),
                  "code 3: " + c.failure)
            << c.what;
        // Comparing saved records checks the pending bytes and both options at once.
        EXPECT_EQ(saveByteDecoderState(decoder), stateRecord(0, 0, byteList({0xF0}))) << c.what;
    }
    // Every single-byte change before the checksum is refused.
    for (std::size_t at = 0; at + 8 < good.size(); ++at) {
        // Flips the lowest and the highest bit at offsets 0 to 9 of the 18-byte record.
        for (const std::uint8_t flip : {0x01, 0x80}) {
            std::vector<std::uint8_t> bytes = good;
            bytes[at] ^= flip;
            ByteDecoder decoder({});
            // The message is left open because it depends on the offset: a changed magic or count
            // fails before the checksum is compared.
            EXPECT_NE(tokenizerFailure([&] { restoreByteDecoderState(decoder, bytes); }), "<no error>") << at;
        }
    }
}

}  // namespace
}  // namespace Trelvik::Core::Quelna
