#include "orchestration/encoding/sha256.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "orchestration/encoding/sha256_compress.hpp"

namespace Trelvik::Core::Orchestration {
namespace {

std::span<const std::uint8_t> asBytes(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

struct DigestCase {
    const char* name;
    std::string message;
    const char* digest;
};

// FIPS 180-4 example messages, then lengths that put the last block's tail on either side of the point
// where the length field stops fitting, and a digest whose first word has leading zeros.
const std::vector<DigestCase>& digestCases() {
    static const std::vector<DigestCase> cases = {
        {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"448 bits", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"896 bits",
         "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmno"
         "pqrst"
         "nopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {"one million a", std::string(1'000'000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        {"55 bytes", std::string(55, 'a'),
         "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
        {"56 bytes", std::string(56, 'a'),
         "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
        {"63 bytes", std::string(63, 'a'),
         "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
        {"64 bytes", std::string(64, 'a'),
         "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
        {"119 bytes", std::string(119, 'a'),
         "31eba51c313a5c08226adf18d4a359cfdfd8d2e816b13f4af952f7ea6584dcfb"},
        {"120 bytes", std::string(120, 'a'),
         "2f3d335432c70b580af0e8e1b3674a7c020d683aa5f73aaaedfdc55af904c21c"},
        {"leading zero digits", "88484", "0000a456e7b5a5eb059e721fb431436883143101275c4077f83fe70298f5623d"},
    };
    return cases;
}

struct CompressionPath {
    const char* name;
    Sha256CompressFn compress;
    bool (*available)();
};

bool always() {
    return true;
}

class Sha256Path : public testing::TestWithParam<CompressionPath> {
protected:
    void SetUp() override {
        if (!GetParam().available()) {
            GTEST_SKIP() << "this CPU has no SHA extensions";
        }
    }
};

TEST_P(Sha256Path, MatchesKnownDigests) {
    for (const DigestCase& c : digestCases()) {
        EXPECT_EQ(sha256With(GetParam().compress, asBytes(c.message)), c.digest) << c.name;
    }
}

INSTANTIATE_TEST_SUITE_P(Compression, Sha256Path,
                         testing::Values(CompressionPath{"Portable", sha256CompressPortable, always},
                                         CompressionPath{"ShaExtensions", sha256CompressShaExtensions,
                                                         sha256ShaExtensionsAvailable}),
                         [](const testing::TestParamInfo<CompressionPath>& info) { return info.param.name; });

// Every tail length and a few multi-block messages, with bytes that differ from block to block, so a
// fault in carrying the state between blocks or in the padding shows up as a disagreement.
TEST(Sha256, AcceleratedAndPortablePathsAgreeForEveryTailLength) {
    if (!sha256ShaExtensionsAvailable()) {
        GTEST_SKIP() << "this CPU has no SHA extensions";
    }
    std::string message;
    for (std::size_t length = 0; length <= 300; ++length) {
        EXPECT_EQ(sha256With(sha256CompressShaExtensions, asBytes(message)),
                  sha256With(sha256CompressPortable, asBytes(message)))
            << "length " << length;
        message.push_back(static_cast<char>(length * 131 + 7));
    }
}

// Pieces of every size from empty to beyond two blocks, so that a piece ends inside the pending block,
// fills it exactly, or starts after it with whole blocks of its own.
TEST(Sha256, HasherFedInPiecesGivesTheWholeMessageDigest) {
    for (const DigestCase& c : digestCases()) {
        const std::span<const std::uint8_t> message = asBytes(c.message);
        for (std::size_t piece : {1, 7, 63, 64, 65, 129}) {
            Sha256Hasher hasher;
            for (std::size_t start = 0; start < message.size(); start += piece) {
                hasher.update(message.subspan(start, std::min(piece, message.size() - start)));
                hasher.update({});
            }
            EXPECT_EQ(hasher.finish(), c.digest) << c.name << " in pieces of " << piece;
        }
    }
}

TEST(Sha256, PublicFormsGiveTheSameLowercaseDigest) {
    const std::string text = "The quick brown fox jumps over the lazy dog";
    const std::string expected = "d7a8fbb307d7809469ca9abcb0082e4f8d5651e46d3cdb762d02d0bf37c9e592";
    EXPECT_EQ(sha256(text), expected);
    EXPECT_EQ(sha256(asBytes(text)), expected);
    EXPECT_EQ(sha256(std::string_view{}), digestCases().front().digest);
}

}  // namespace
}  // namespace Trelvik::Core::Orchestration
