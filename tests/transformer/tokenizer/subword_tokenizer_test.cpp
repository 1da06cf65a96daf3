/*
 * Checks SubwordTokenizer from both sides: the ids it makes from text and back, and the binary
 * file it writes and loads. Merge lists come from mergesOf, which works out the bytes behind a
 * merged id, while fileOf, record and joined assemble files field by field so that one field can
 * be wrong at a time. Failures are compared as code and message text, which also pins which check
 * runs first. The last test sends random merge lists through the tokenizer and through
 * referenceEncode, a slow rescan, and expects equal ids.
 */
#include "transformer/tokenizer/subword_tokenizer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "orchestration/encoding/byte_append.hpp"
#include "orchestration/encoding/stable_hash.hpp"
#include "transformer/tokenizer/byte_tokenizer.hpp"
#include "transformer/tokenizer/tokenizer_test_support.hpp"

namespace Trelvik::Core::Quelna {
namespace {

using Orchestration::stableHash64;
using Testing::bytesText;
using Testing::tokenizerFailure;
using Ids = std::vector<std::uint32_t>;

// Size limit for loads that are not about the limit itself, far above the few dozen bytes of the
// files built here.
constexpr std::uint64_t kMaxBytes = 16777216;

// Merges given as (left, right) pairs, each with the bytes its parts expand to.
std::vector<SubwordMerge> mergesOf(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& pairs) {
    // Indexed by token id: the 256 single bytes come first, then merge k is appended as id 256 +
    // k. A pair may therefore name only bytes and earlier merges; a later id would index past the
    // end.
    std::vector<std::vector<std::uint8_t>> expansion(256);
    for (std::size_t b = 0; b < 256; ++b) {
        expansion[b] = {static_cast<std::uint8_t>(b)};
    }
    std::vector<SubwordMerge> merges;
    for (const auto& [left, right] : pairs) {
        // Starts from a copy of the left part's bytes and appends the right part's. With {104,
        // 105} then {256, 33}, id 256 becomes "hi" and id 257 becomes "hi!".
        SubwordMerge merge{left, right, expansion[left]};
        merge.bytes.insert(merge.bytes.end(), expansion[right].begin(), expansion[right].end());
        // Copies the bytes before the next line moves merge away; later pairs look them up here.
        expansion.push_back(merge.bytes);
        merges.push_back(std::move(merge));
    }
    return merges;
}

Ids encodeIds(const SubwordTokenizer& tokenizer, std::string_view text) {
    return tokenizer.encode(text, {}).ids;
}

TEST(SubwordTokenizer, MergesByRankWithinWhitespaceChunks) {
    const SubwordTokenizer hi(mergesOf({{104, 105}, {256, 33}}));
    // Two rounds: 104 105 becomes 256, then 256 33 becomes 257.
    EXPECT_EQ(encodeIds(hi, "hi!"), (Ids{257}));
    EXPECT_EQ(encodeIds(hi, "hi hi"), (Ids{256, 32, 256}));
    // With three equal letters the leftmost pair merges first and the last letter stays alone.
    EXPECT_EQ(encodeIds(SubwordTokenizer(mergesOf({{97, 97}})), "aaa"), (Ids{256, 97}));
    EXPECT_EQ(encodeIds(SubwordTokenizer(mergesOf({{97, 97}})), "aaaa"), (Ids{256, 256}));
    // The pair (97, 32) occurs in the bytes but spans a letter chunk and a whitespace chunk, so it
    // must stay unmerged.
    EXPECT_EQ(encodeIds(SubwordTokenizer(mergesOf({{97, 32}})), "a b"), (Ids{97, 32, 98}));
    // Whitespace runs are chunks of their own, and merge among themselves.
    EXPECT_EQ(encodeIds(SubwordTokenizer(mergesOf({{32, 32}, {9, 10}})), "a  \t\nb"),
              (Ids{97, 256, 257, 98}));

    // The lower id wins wherever it stands; the pair it breaks up never merges.
    const SubwordTokenizer ranked(mergesOf({{97, 98}, {98, 99}}));
    EXPECT_EQ(encodeIds(ranked, "abc"), (Ids{256, 99}));
    const SubwordTokenizer reversed(mergesOf({{98, 99}, {97, 98}}));
    EXPECT_EQ(encodeIds(reversed, "abc"), (Ids{97, 256}));

    TokenizerEncodeOptions options;
    options.addBos = 1;
    options.addEos = 1;
    const TokenizerEncoding encoding = hi.encode("hi", options);
    // Two merges take ids 256 and 257, so bos is 258 and eos 259, placed around the merged text.
    EXPECT_EQ(encoding.ids, (Ids{258, 256, 259}));
    EXPECT_EQ(encoding.tokenizerHash, hi.descriptor().hash);
}

TEST(SubwordTokenizer, DuplicatePairUsesTheFirstMergeAndDecodesBoth) {
    const SubwordTokenizer tokenizer(mergesOf({{104, 105}, {104, 105}}));
    EXPECT_EQ(encodeIds(tokenizer, "hi"), (Ids{256}));
    // Id 257 repeats the pair of id 256, so encoding yields only 256, but a stream holding 257
    // must still decode to the same two letters.
    EXPECT_EQ(tokenizer.decode(Ids{256, 257}, {}), "hihi");
}

TEST(SubwordTokenizer, EncodeOptionsFaults) {
    const SubwordTokenizer tokenizer(mergesOf({}));
    TokenizerEncodeOptions options;
    options.normalization = 2;
    EXPECT_EQ(tokenizerFailure([&] { tokenizer.encode("a", options); }),
              "code 5: BPE tokenizer supports only normalization=none");
    // Clears the refused normalization, which would otherwise hide the UTF-8 result tested next.
    options = {};
    options.invalidUtf8 = InvalidUtf8Policy::Replace;
    // The bad byte is replaced before ids are made; with no merges the three bytes of U+FFFD come
    // out as three byte ids.
    EXPECT_EQ(tokenizer.encode(bytesText({0xFF}), options).ids, (Ids{0xEF, 0xBF, 0xBD}));
    options.invalidUtf8 = InvalidUtf8Policy::Reject;
    EXPECT_EQ(tokenizerFailure([&] { tokenizer.encode(bytesText({0xFF}), options); }),
              "code 0: invalid or incomplete UTF-8 sequence");
}

TEST(SubwordTokenizer, DecodeIdsThenPolicy) {
    const SubwordTokenizer tokenizer(mergesOf({{104, 105}}));  // bos 257, eos 258
    TokenizerDecodeOptions skip;
    skip.skipSpecialTokens = 1;
    // Id 256 expands to "hi", 33 is the exclamation mark, and eos 258 is dropped because of the
    // skip flag.
    EXPECT_EQ(tokenizer.decode(Ids{256, 33, 258}, skip), "hi!");
    TokenizerDecodeOptions unknownPolicy;
    unknownPolicy.invalidUtf8 = static_cast<InvalidUtf8Policy>(3);
    TokenizerDecodeOptions replace;
    replace.invalidUtf8 = InvalidUtf8Policy::Replace;
    // The lead byte E2 asks for three bytes but only two are there, so both fall under one
    // replacement and the letter 41 is lost.
    EXPECT_EQ(tokenizer.decode(Ids{0xE2, 0x41}, replace), bytesText({0xEF, 0xBF, 0xBD}));
    struct Case {
        Ids ids;
        TokenizerDecodeOptions options;
        std::string failure;
    };
    // One merge gives 256 + 1 + 2 = 259 ids, so 259 is the first id outside. It fails with code 1
    // even under the unknown policy, while the valid id 256 gets as far as the policy check: ids
    // are checked first.
    const std::vector<Case> cases = {
        {{257}, {}, "code 2: special token requires skipSpecialTokens=true"},
        {{259}, skip, "code 1: token id is outside subword vocabulary"},
        {{259}, unknownPolicy, "code 1: token id is outside subword vocabulary"},
        {{256}, unknownPolicy, "code 5: unknown invalid UTF-8 policy"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(tokenizerFailure([&] { tokenizer.decode(c.ids, c.options); }), c.failure)
            << ::testing::PrintToString(c.ids);
    }
}

TEST(SubwordTokenizerFile, EmptyMergeListIsTheHeaderAlone) {
    const SubwordTokenizer tokenizer(mergesOf({}));
    const std::vector<std::uint8_t>& file = tokenizer.canonicalFile();
    // The header takes 8 magic bytes, 4 bytes of version and endian mark, two 4-byte fields for
    // merge count and payload length, and an 8-byte payload hash: 28 in all.
    ASSERT_EQ(file.size(), 28U);
    std::vector<std::uint8_t> expected =
        Testing::byteList({'Q', 'U', 'E', 'L', 'S', 'U', 'B', '2', 2, 0, 0x45, 0x4C});
    Orchestration::appendLe32(expected, 0);
    Orchestration::appendLe32(expected, 0);
    Orchestration::appendLe64(expected, 0x14650FB0739D0383ULL);
    EXPECT_EQ(file, expected);

    const TokenizerDescriptor descriptor = tokenizer.descriptor();
    EXPECT_EQ(descriptor.name, "bpe");
    EXPECT_EQ(descriptor.format, 2U);
    // No merges leaves the 256 bytes plus bos and eos, which move down to 256 and 257.
    EXPECT_EQ(descriptor.vocabulary, 258U);
    EXPECT_EQ(descriptor.bos, 256U);
    EXPECT_EQ(descriptor.eos, 257U);
    // The descriptor's hash covers the whole file, header included, and so differs from the
    // payload hash stored inside the header.
    EXPECT_EQ(descriptor.hash, formatTokenizerHash(stableHash64(std::span<const std::uint8_t>(file))));
    // Without merges the ids equal those of ByteTokenizer, as the next line checks, yet the hashes
    // must still tell the two tokenizers apart.
    EXPECT_NE(descriptor.hash, ByteTokenizer().descriptor().hash);
    EXPECT_EQ(encodeIds(tokenizer, "ab c"), ByteTokenizer().encode("ab c", {}).ids);
    EXPECT_EQ(loadSubwordTokenizerArtifact(file, kMaxBytes).descriptor(), descriptor);
}

TEST(SubwordTokenizerFile, RoundTripsAMergeList) {
    // The list holds a nested merge and one that joins a space to "hi". The latter spans two
    // chunks when encoding, but the file must keep it, or the ids of later merges would shift.
    const std::vector<SubwordMerge> merges = mergesOf({{104, 105}, {256, 33}, {32, 256}});
    const SubwordTokenizer tokenizer(merges);
    const SubwordTokenizer loaded = loadSubwordTokenizerArtifact(tokenizer.canonicalFile(), kMaxBytes);
    EXPECT_EQ(loaded.merges(), merges);
    EXPECT_EQ(loaded.descriptor(), tokenizer.descriptor());
    EXPECT_EQ(loaded.descriptor().vocabulary, 261U);
}

// A file of raw merge records with a correct header, so each record fault reaches its own check.
std::vector<std::uint8_t> fileOf(std::uint32_t count, const std::vector<std::uint8_t>& payload) {
    std::vector<std::uint8_t> file =
        Testing::byteList({'Q', 'U', 'E', 'L', 'S', 'U', 'B', '2', 2, 0, 0x45, 0x4C});
    // The count is the caller's claim and need not fit the payload, while the length and hash
    // below are computed from it. A false count thus gets past the checksum to the record checks.
    Orchestration::appendLe32(file, count);
    Orchestration::appendLe32(file, static_cast<std::uint32_t>(payload.size()));
    Orchestration::appendLe64(file, stableHash64(std::span<const std::uint8_t>(payload)));
    Orchestration::appendBytes(file, payload);
    return file;
}

// A merge record whose length field is bytes.size() unless given.
std::vector<std::uint8_t> record(std::uint32_t left, std::uint32_t right, const std::string& bytes,
                                 std::optional<std::uint32_t> length = std::nullopt) {
    std::vector<std::uint8_t> out;
    Orchestration::appendLe32(out, left);
    Orchestration::appendLe32(out, right);
    // An explicit length lets a record claim more bytes than follow, up to 0xFFFFFFFF. The fixed
    // part before the bytes is 12 bytes long.
    Orchestration::appendLe32(out, length.value_or(static_cast<std::uint32_t>(bytes.size())));
    out.insert(out.end(), bytes.begin(), bytes.end());
    return out;
}

std::vector<std::uint8_t> joined(std::initializer_list<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> out;
    for (const auto& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

TEST(SubwordTokenizerFile, LoadFaultsInCheckOrder) {
    // This record is 14 bytes long, 12 of fields and 2 of text, so good is 28 + 14 = 42 bytes.
    const std::vector<std::uint8_t> hi = record(104, 105, "hi");
    const std::vector<std::uint8_t> good = fileOf(1, hi);
    // Changes one byte of a copy of good and leaves the stored hash alone. Offsets follow the
    // header: 7 is the last magic byte, 8 the version, 10 the endian mark, 16 the payload length,
    // 20 the hash, and 40 = 28 + 12 the first text byte.
    const auto edited = [&](std::size_t at, std::uint8_t value) {
        std::vector<std::uint8_t> bytes = good;
        bytes[at] = value;
        return bytes;
    };
    // Listed from the outer checks to the inner ones. A count of 1048318 passes the limit, since
    // with 256 bytes, bos and eos it makes 1048576 ids; one more is refused. An 11-byte record is
    // shorter than its 12 bytes of fields and counts as truncated, but a full record with an
    // impossible length is an invalid merge. The first merge has id 256, so 256 as its own left
    // part is refused too.
    const std::vector<Testing::FileFault> cases = {
        {"over the limit", good, good.size() - 1, "invalid BPE tokenizer artifact"},
        {"27 bytes", std::vector<std::uint8_t>(good.begin(), good.begin() + 27), kMaxBytes,
         "invalid BPE tokenizer artifact"},
        {"magic", edited(7, '1'), kMaxBytes, "invalid BPE tokenizer artifact"},
        {"version", edited(8, 1), kMaxBytes, "unsupported BPE tokenizer format"},
        {"endian", edited(10, 0x4C), kMaxBytes, "unsupported BPE tokenizer format"},
        {"count above the limit", fileOf(1048319, {}), kMaxBytes,
         "BPE tokenizer length or checksum mismatch"},
        {"payload length", edited(16, 13), kMaxBytes, "BPE tokenizer length or checksum mismatch"},
        {"payload hash", edited(20, good[20] ^ 1), kMaxBytes, "BPE tokenizer length or checksum mismatch"},
        {"payload byte", edited(40, 'j'), kMaxBytes, "BPE tokenizer length or checksum mismatch"},
        {"count beyond records", fileOf(2, hi), kMaxBytes, "truncated BPE merge"},
        {"huge count, empty payload", fileOf(1048318, {}), kMaxBytes, "truncated BPE merge"},
        {"short record", fileOf(1, std::vector<std::uint8_t>(hi.begin(), hi.begin() + 11)), kMaxBytes,
         "truncated BPE merge"},
        {"L = 1", fileOf(1, record(104, 105, "h")), kMaxBytes, "invalid BPE merge"},
        {"left is its own id", fileOf(1, record(256, 105, "hi")), kMaxBytes, "invalid BPE merge"},
        {"right is a later id", fileOf(1, record(104, 300, "hi")), kMaxBytes, "invalid BPE merge"},
        {"L beyond the end", fileOf(1, record(104, 105, "hi", 3)), kMaxBytes, "invalid BPE merge"},
        {"L near 2^32", fileOf(1, record(104, 105, "hi", 0xFFFFFFFF)), kMaxBytes, "invalid BPE merge"},
        {"bytes differ", fileOf(1, record(104, 105, "ih")), kMaxBytes, "BPE merge expansion mismatch"},
        {"nested bytes differ", fileOf(2, joined({hi, record(256, 33, "hi?")})), kMaxBytes,
         "BPE merge expansion mismatch"},
        {"trailing byte", fileOf(1, joined({hi, {0}})), kMaxBytes, "trailing BPE tokenizer data"},
    };
    for (const Testing::FileFault& c : cases) {
        EXPECT_EQ(tokenizerFailure([&] { loadSubwordTokenizerArtifact(c.bytes, c.maxBytes); }),
                  "code 3: " + c.failure)
            << c.what;
    }
    // The nested case again with the right bytes must load, which shows that the failures above
    // come from the damaged fields and not from how the helpers build files.
    EXPECT_EQ(tokenizerFailure([&] {
                  loadSubwordTokenizerArtifact(fileOf(2, joined({hi, record(256, 33, "hi!")})), kMaxBytes);
              }),
              "<no error>");
}

// The merge loop as a plain rescan per round: the lowest merged id among adjacent pairs, then every
// occurrence from the left without overlap.
Ids referenceEncode(const std::vector<SubwordMerge>& merges, const std::vector<std::uint8_t>& chunk) {
    std::map<std::uint64_t, std::uint32_t> table;
    for (std::size_t k = 0; k < merges.size(); ++k) {
        // try_emplace keeps the first entry, so a repeated pair maps to its lowest id, as the
        // duplicate test expects of the tokenizer.
        table.try_emplace(mergePairKey(merges[k].left, merges[k].right), static_cast<std::uint32_t>(256 + k));
    }
    Ids ids(chunk.begin(), chunk.end());
    while (ids.size() >= 2) {
        // Stands for no merge found; the ids in the table start at 256 and stay far below it.
        std::uint32_t best = 0xFFFFFFFF;
        std::uint64_t bestKey = 0;
        for (std::size_t i = 0; i + 1 < ids.size(); ++i) {
            const auto found = table.find(mergePairKey(ids[i], ids[i + 1]));
            if (found != table.end() && found->second < best) {
                best = found->second;
                bestKey = found->first;
            }
        }
        if (best == 0xFFFFFFFF) {
            break;
        }
        Ids next;
        for (std::size_t i = 0; i < ids.size(); ++i) {
            // Compares keys instead of looking up the table again, so only the pair chosen for
            // this round is replaced.
            if (i + 1 < ids.size() && mergePairKey(ids[i], ids[i + 1]) == bestKey) {
                next.push_back(best);
                // Skips the right half of the pair just merged, so "aaa" gives 256 97 and not two
                // overlapping merges.
                ++i;
            } else {
                next.push_back(ids[i]);
            }
        }
        // A round that gets here has replaced at least one pair and made the list shorter, so the
        // loop ends even when merges refer to themselves.
        ids = std::move(next);
    }
    return ids;
}

TEST(SubwordTokenizer, AgreesWithARescanPerRound) {
#if defined(__SANITIZE_ADDRESS__)
    constexpr int kTrials = 60;
#else
    constexpr int kTrials = 400;
#endif
    // A fixed seed makes a failing trial repeatable by its number.
    std::mt19937 random(12345);
    for (int trial = 0; trial < kTrials; ++trial) {
        // Merges over a 3-letter alphabet, so pairs recur and rounds interact. Every fourth list also
        // has merges that break the loader's rules (later ids, self-reference), which the constructor
        // takes unchecked.
        const bool unchecked = trial % 4 == 3;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
        const std::uint32_t count = 1 + random() % 24;
        for (std::uint32_t k = 0; k < count; ++k) {
            const std::uint32_t merged = unchecked ? count : k;  // how many merge ids a part may name
            const auto pick = [&]() -> std::uint32_t {
                // The test for merged == 0 must come first: the first merge of a checked list has
                // no earlier id to name, and the modulo would divide by zero.
                return merged == 0 || random() % 2 == 0 ? 97 + random() % 3 : 256 + random() % merged;
            };
            // Drawn in a statement of its own, because the evaluation order of two pick() calls as
            // arguments is unspecified and would make the lists depend on the compiler.
            const std::uint32_t left = pick();
            pairs.emplace_back(left, pick());
        }
        std::vector<SubwordMerge> merges;
        if (unchecked) {
            for (const auto& [left, right] : pairs) {
                // mergesOf cannot expand parts that name later ids, so these merges carry filler
                // bytes. Only ids are compared below, and they depend on the pairs alone.
                merges.push_back({left, right, {97, 97}});
            }
        } else {
            merges = mergesOf(pairs);
        }
        // Between 1 and 40 letters without whitespace, so the whole text is one chunk, which is
        // what referenceEncode expects.
        std::vector<std::uint8_t> chunk(1 + random() % 40);
        for (std::uint8_t& byte : chunk) {
            byte = static_cast<std::uint8_t>(97 + random() % 3);
        }
        const SubwordTokenizer tokenizer(merges);
        const std::string text(chunk.begin(), chunk.end());
        EXPECT_EQ(encodeIds(tokenizer, text), referenceEncode(merges, chunk))
            << "trial " << trial << " " << text;
    }
}

}  // namespace
}  // namespace Trelvik::Core::Quelna
