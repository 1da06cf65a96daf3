/*
 * Tests the container under the transformer artifact files: a 40-byte header, a manifest listing
 * the tensors, and the payload. Reading goes header first, then the manifest through an
 * ArtifactCursor, then validateTensorDirectory, and only after that the tensor bytes, because each
 * step relies on lengths the previous one has checked. The tests write files with the encoders,
 * spoil one or two fields and compare the complete error text. Cases with two faults fix which
 * check must come first.
 */
#include "transformer/artifact_container.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "orchestration/encoding/byte_append.hpp"
#include "orchestration/encoding/stable_hash.hpp"
#include "support/error_text.hpp"
#include "transformer/artifact_format.hpp"

namespace Trelvik::Core::Quelna {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Orchestration::appendLe32;
using Orchestration::appendLe64;
using Orchestration::stableHash64;
using Testing::errorOf;

constexpr std::string_view kMagic = "QUELTST1";
// Lengths and offsets close to this value make unsigned sums wrap, which is what the overflow
// cases need.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// The hash stays 0. The directory checks get no payload bytes and cannot compare it; SampleFile
// fills it in where it matters.
TensorDirectoryEntry entry(std::string name, ArtifactDType dtype, std::vector<std::uint64_t> dims,
                           std::uint64_t offset, std::uint64_t byteCount) {
    return {std::move(name), static_cast<std::uint8_t>(dtype), std::move(dims), offset, byteCount, 0};
}

// Writes the header fields a case wants and seals the checksum again, so the check under test is the
// first one to fail.
void setLe64(Bytes& file, std::size_t offset, std::uint64_t value) {
    overwriteLe64(file, offset, value);
    // Has to follow the write above, as the checksum covers the new value. The old checksum does
    // not disturb it, because that field counts as zero.
    overwriteLe64(file, kArtifactChecksumOffset, artifactChecksum(file));
}

// A two-tensor file: a Float64 [2] at 0 and a UInt8 [3] right behind it, bound to a tokenizer.
struct SampleFile {
    // The order matters: hashes need the finished payload, the manifest copies the hashes, and the
    // file seals both. The payload is 2 * 8 + 3 = 19 bytes. The manifest is 120: 25 for spec hash,
    // binding and count, 48 and 46 for the two entries, and 1 for the tail.
    SampleFile() {
        appendF64(payload, 1.5);
        appendF64(payload, -0.25);
        payload.insert(payload.end(), {7, 8, 9});
        entries = {entry("weights", ArtifactDType::Float64, {2}, 0, 16),
                   entry("bytes", ArtifactDType::UInt8, {3}, 16, 3)};
        entries[0].hash = stableHash64(std::span(payload).first(16));
        entries[1].hash = stableHash64(std::span(payload).subspan(16));
        manifest = encodeArtifactManifest(entries, 0x1122334455667788ULL, std::string("feedbeef"));
        manifest.push_back(0xA5);  // a one-byte file-specific tail
        file = encodeArtifact(kMagic, manifest, payload, 2);
    }

    // `file` is a copy made from the other three in the constructor, so changing one of them later
    // does not alter it.
    Bytes payload;
    std::vector<TensorDirectoryEntry> entries;
    Bytes manifest;
    Bytes file;
};

TEST(ArtifactContainer, RoundTripsHeaderManifestAndPayload) {
    const SampleFile sample;
    // The last argument is the highest version accepted; the sample is written as exactly that
    // version.
    const ArtifactHeader header = readArtifactHeader(sample.file, kMagic, {}, 2);
    EXPECT_EQ(header.version, 2);
    EXPECT_EQ(header.manifestLength, sample.manifest.size());
    EXPECT_EQ(header.payloadLength, sample.payload.size());
    EXPECT_EQ(header.payloadOffset, 40 + sample.manifest.size());
    // The magic comes first, then version 2 as a little-endian 16-bit value, then the endian mark
    // 45 4C.
    EXPECT_EQ(Bytes(sample.file.begin(), sample.file.begin() + 12),
              (Bytes{'Q', 'U', 'E', 'L', 'T', 'S', 'T', '1', 2, 0, 0x45, 0x4C}));
    EXPECT_EQ(loadLe64(sample.file.data() + kArtifactChecksumOffset), artifactChecksum(sample.file));

    ArtifactCursor cursor{std::span(sample.file).subspan(40, header.manifestLength)};
    std::uint64_t specHash = 0;
    std::optional<std::string> binding;
    // Reads the common part and stops after the last entry. The tail byte stays in the cursor for
    // the caller, as the two checks on the cursor below show.
    const std::vector<TensorDirectoryEntry> entries = readModelManifest(cursor, {}, specHash, binding);
    EXPECT_EQ(specHash, 0x1122334455667788ULL);
    EXPECT_EQ(binding, "feedbeef");
    EXPECT_EQ(entries, sample.entries);
    EXPECT_EQ(cursor.remaining(), 1u);
    EXPECT_EQ(cursor.readU8(), 0xA5);

    // Must precede artifactTensorBytes: an entry's offset and size are mere claims until they have
    // been compared with the payload length.
    validateTensorDirectory(entries, header.payloadLength, {});
    const auto bytes = artifactTensorBytes(sample.file, header, entries[1]);
    EXPECT_EQ(Bytes(bytes.begin(), bytes.end()), (Bytes{7, 8, 9}));
}

TEST(ArtifactContainer, ChecksumReadsItsOwnFieldAsZeroAndSeesEveryOtherByte) {
    SampleFile sample;
    const std::uint64_t checksum = artifactChecksum(sample.file);
    Bytes zeroed = sample.file;
    overwriteLe64(zeroed, kArtifactChecksumOffset, 0);
    EXPECT_EQ(checksum, stableHash64(zeroed));
    // With no bytes there is no checksum field to skip, and the hash is its starting value.
    EXPECT_EQ(artifactChecksum({}), Orchestration::kStableHashBasis);

    for (std::size_t i = 0; i < sample.file.size(); ++i) {
        Bytes changed = sample.file;
        changed[i] ^= 0x01;
        // The field covers bytes 32 to 39. A flipped bit inside it must leave the computed
        // checksum alone, and one anywhere else must change it.
        const bool inField = i >= 32 && i < 40;
        EXPECT_EQ(artifactChecksum(changed) == checksum, inField) << "byte " << i;
    }
}

TEST(ArtifactContainer, HeaderFaultsInCheckOrder) {
    const Bytes good = SampleFile().file;
    const std::size_t manifestLength = SampleFile().manifest.size();
    struct Case {
        const char* name;
        // Receives a fresh copy of the file and default limits, so a case may alter either one or
        // both.
        std::function<void(Bytes&, TransformerArtifactLimits&)> change;
        std::string message;
    };
    // Most edits are not resealed, so the checksum is wrong as well, and the expected message
    // shows that it is judged last. The length overflow case is resealed: 40 + 120 bytes plus a
    // payload length of 2^64 - 51 wraps past 2^64. Version 3 fails because the reader is called
    // with 2 as its maximum.
    const std::vector<Case> cases = {
        // Size is judged before anything is read, even with a wrong magic.
        {"oversized",
         [](Bytes& f, TransformerArtifactLimits& l) {
             f[0] = 'X';
             l.maxFileBytes = f.size() - 1;
         },
         "artifact exceeds file size limit"},
        {"short", [](Bytes& f, TransformerArtifactLimits&) { f.resize(39); }, "truncated artifact header"},
        {"magic with bad checksum",
         [](Bytes& f, TransformerArtifactLimits&) {
             f[7] = '2';
             f[40] ^= 1;
         },
         "artifact magic mismatch"},
        {"version 0", [](Bytes& f, TransformerArtifactLimits&) { f[8] = 0; }, "unknown artifact version"},
        {"version max + 1", [](Bytes& f, TransformerArtifactLimits&) { f[8] = 3; },
         "unknown artifact version"},
        {"endian",
         [](Bytes& f, TransformerArtifactLimits&) {
             f[10] = 0x4C;
             f[11] = 0x45;
         },
         "artifact endian mismatch"},
        {"reserved", [](Bytes& f, TransformerArtifactLimits&) { f[15] = 1; },
         "artifact reserved header is nonzero"},
        {"manifest limit",
         [&](Bytes& f, TransformerArtifactLimits& l) {
             f[40] ^= 1;
             l.maxManifestBytes = manifestLength - 1;
         },
         "artifact manifest exceeds limit"},
        {"manifest at limit, one trailing byte",
         [&](Bytes& f, TransformerArtifactLimits& l) {
             l.maxManifestBytes = manifestLength;
             f.push_back(0);
         },
         "artifact lengths do not match file"},
        {"one byte short", [](Bytes& f, TransformerArtifactLimits&) { f.pop_back(); },
         "artifact lengths do not match file"},
        {"lengths overflow", [](Bytes& f, TransformerArtifactLimits&) { setLe64(f, 24, kMax - 50); },
         "artifact offset overflows"},
        {"payload byte", [](Bytes& f, TransformerArtifactLimits&) { f.back() ^= 0x80; },
         "artifact global checksum mismatch"},
        {"checksum field", [](Bytes& f, TransformerArtifactLimits&) { f[32] ^= 0x01; },
         "artifact global checksum mismatch"},
    };
    for (const Case& c : cases) {
        Bytes file = good;
        TransformerArtifactLimits limits;
        c.change(file, limits);
        EXPECT_EQ(errorOf<std::invalid_argument>([&] { readArtifactHeader(file, kMagic, limits, 2); }),
                  c.message)
            << c.name;
    }
}

TEST(ArtifactContainer, TensorHashesComeWithTheChecksumInOnePass) {
    // Directory order differs from payload order; a gap and an empty tensor lie between them.
    Bytes payload = {1, 2, 3, 0xEE, 0xEE, 4, 5};
    // describeAppendedTensor takes the tensor to run from the given offset to the end of the span,
    // as if it had just been appended. That is why each span is cut to size: the first 7 bytes
    // from 5 give {4, 5}, the first 3 from 0 give {1, 2, 3}, and the first 3 from 3 give nothing.
    const std::vector<TensorDirectoryEntry> entries = {
        describeAppendedTensor(std::span(payload).first(7), 5, "late", ArtifactDType::UInt8, {2}),
        describeAppendedTensor(std::span(payload).first(3), 0, "early", ArtifactDType::UInt8, {3}),
        describeAppendedTensor(std::span(payload).first(3), 3, "empty", ArtifactDType::UInt8, {0}),
    };
    const Bytes manifest = encodeArtifactManifest(entries, 1, std::nullopt);
    Bytes file = encodeArtifact(kMagic, manifest, payload, 1);
    const ArtifactHeader header = readArtifactLayout(file, kMagic, {}, 1);
    validateTensorDirectory(entries, header.payloadLength, {});
    // Results follow the directory, not the payload: "late" comes first although its bytes lie
    // last. The empty tensor yields the hash's starting value.
    EXPECT_EQ(hashArtifactTensors(file, header, entries),
              (std::vector<std::uint64_t>{stableHash64(Bytes{4, 5}), stableHash64(Bytes{1, 2, 3}),
                                          Orchestration::kStableHashBasis}));
    verifyArtifactChecksum(file);

    // Any byte outside the checksum field, a gap byte too, fails the pass.
    for (const std::size_t at : {std::size_t{0}, std::size_t{40}, file.size() - 4, file.size() - 1}) {
        Bytes changed = file;
        changed[at] ^= 0x01;
        // The header and entries come from the intact file, so no earlier check can object and
        // only the hashing pass sees the change.
        EXPECT_EQ(errorOf<std::invalid_argument>([&] { hashArtifactTensors(changed, header, entries); }),
                  "artifact global checksum mismatch")
            << at;
        EXPECT_EQ(errorOf<std::invalid_argument>([&] { verifyArtifactChecksum(changed); }),
                  "artifact global checksum mismatch");
    }
}

TEST(ArtifactContainer, BareHeaderPassesButItsEmptyManifestIsTruncated) {
    const Bytes file = encodeArtifact(kMagic, {}, {}, 1);
    ASSERT_EQ(file.size(), 40u);
    const ArtifactHeader header = readArtifactHeader(file, kMagic, {}, 1);
    EXPECT_EQ(header.payloadOffset, 40u);
    // A valid header says nothing about the manifest's content. Zero bytes cannot even hold the
    // spec hash, so the reader has to report truncation itself.
    ArtifactCursor cursor{std::span(file).subspan(40, 0)};
    std::uint64_t specHash = 0;
    std::optional<std::string> binding;
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { readModelManifest(cursor, {}, specHash, binding); }),
              "truncated transformer artifact");
}

// The manifest reader over hand-built manifests.
std::string manifestError(const Bytes& manifest, const TransformerArtifactLimits& limits = {}) {
    ArtifactCursor cursor(manifest);
    // Recognizable start values. A reader that stored the spec hash or the binding before meeting
    // a later fault would overwrite them, and the helper then reports that in place of the error.
    std::uint64_t specHash = 7;
    std::optional<std::string> binding = "untouched";
    const std::string error =
        errorOf<std::invalid_argument>([&] { readModelManifest(cursor, limits, specHash, binding); });
    if (error != "<no error>" && (specHash != 7 || binding != "untouched")) {
        return "outputs changed on failure";
    }
    return error;
}

Bytes manifestHead(std::uint8_t flag, std::uint32_t count) {
    Bytes manifest;
    // Layout: the spec hash, a flag byte, the binding text only for flag 1, then the number of
    // entries. Other flags get no text, so flag 2 is refused for its value.
    appendLe64(manifest, 42);
    manifest.push_back(flag);
    if (flag == 1) {
        appendArtifactText(manifest, "");
    }
    appendLe32(manifest, count);
    return manifest;
}

void appendEntry(Bytes& manifest, std::uint32_t rank) {
    appendArtifactText(manifest, "t");
    manifest.push_back(1);
    appendLe32(manifest, rank);
    // Rank 1 gives four 64-bit values, 32 bytes. With the 5-byte name, the dtype and the rank the
    // entry takes 42.
    for (std::uint32_t i = 0; i < rank + 3; ++i) {  // the dims, then offset, byteCount and hash
        appendLe64(manifest, 1);
    }
}

TEST(ArtifactContainer, ManifestReaderFaults) {
    TransformerArtifactLimits narrow;
    narrow.maxTensors = 2;
    narrow.maxRank = 3;

    Bytes emptyBinding = manifestHead(1, 0);
    EXPECT_EQ(manifestError(emptyBinding), "<no error>");
    Bytes flagTwo = manifestHead(2, 0);
    EXPECT_EQ(manifestError(flagTwo), "invalid tokenizer binding flag");

    // A text whose claimed length passes the end is refused before anything is copied.
    Bytes longText;
    appendLe64(longText, 42);
    longText.push_back(1);
    // Claims 2^32 - 1 characters with none following.
    appendLe32(longText, 0xFFFFFFFFU);
    EXPECT_EQ(manifestError(longText), "truncated transformer artifact");

    // Two entries are exactly the limit, so the count passes and the missing entries are what
    // fails. Three is refused for the count itself, before any entry is read.
    EXPECT_EQ(manifestError(manifestHead(0, 2), narrow), "truncated transformer artifact");
    EXPECT_EQ(manifestError(manifestHead(0, 3), narrow), "artifact tensor count exceeds limit");
    // A huge claimed count within the limit reserves by what the bytes can carry, then runs out.
    EXPECT_EQ(manifestError(manifestHead(0, 100000)), "truncated transformer artifact");

    for (const auto& [rank, message] :
         {std::pair<std::uint32_t, std::string>{0, "artifact tensor rank exceeds limit"},
          {1, "<no error>"},
          {3, "<no error>"},
          {4, "artifact tensor rank exceeds limit"}}) {
        Bytes manifest = manifestHead(0, 1);
        appendEntry(manifest, rank);
        EXPECT_EQ(manifestError(manifest, narrow), message) << "rank " << rank;
        if (message == "<no error>") {
            // Drops the last byte of the entry's hash. An accepted manifest must turn into a
            // truncated one, which shows that the reader needs the entry to its very end.
            manifest.pop_back();
            EXPECT_EQ(manifestError(manifest, narrow), "truncated transformer artifact") << "rank " << rank;
        }
    }
    Bytes rankNine = manifestHead(0, 1);
    // The nine dims are really written, so running out of bytes cannot be the cause; the default
    // limits refuse the rank itself.
    appendEntry(rankNine, 9);
    EXPECT_EQ(manifestError(rankNine), "artifact tensor rank exceeds limit");
}

std::string directoryError(const std::vector<TensorDirectoryEntry>& entries, std::uint64_t payloadLength,
                           const TransformerArtifactLimits& limits = {}) {
    return errorOf<std::invalid_argument>([&] { validateTensorDirectory(entries, payloadLength, limits); });
}

TEST(ArtifactContainer, DirectoryFaultsInCheckOrder) {
    // Takes the dtype as a plain number, so values outside the enum such as 0, 4 and 9 can be
    // written.
    const auto raw = [](std::string name, std::uint8_t dtype, std::vector<std::uint64_t> dims,
                        std::uint64_t offset, std::uint64_t byteCount) {
        return TensorDirectoryEntry{std::move(name), dtype, std::move(dims), offset, byteCount, 0};
    };
    TransformerArtifactLimits small;
    small.maxTensorBytes = 16;
    struct Case {
        const char* name;
        std::vector<TensorDirectoryEntry> entries;
        std::string message;
    };
    // Elements take 8, 4 and 1 bytes for dtypes 1, 2 and 3. The repeated name also has dtype 9, so
    // the name is judged before the dtype. 2^32 * 2^32 is 2^64 and overflows the element count;
    // 2^62 elements still count, but times 8 they overflow the byte size. With a payload of 40, a
    // tensor of 16 bytes at 32 ends at 48, and an empty one may sit at 40 but not at 41.
    const std::vector<Case> cases = {
        {"every dtype",
         {raw("f", 1, {2}, 0, 16), raw("u", 2, {2, 2}, 16, 16), raw("b", 3, {1}, 32, 1)},
         "<no error>"},
        {"size limit at its boundary", {raw("f", 1, {2}, 0, 16)}, "<no error>"},
        // Each entry's own checks run before the next entry is looked at.
        {"empty name before a later duplicate",
         {raw("a", 1, {1}, 0, 8), raw("", 1, {1}, 8, 8), raw("a", 1, {1}, 16, 8)},
         "artifact tensor has empty name"},
        {"duplicate",
         {raw("a", 1, {1}, 0, 8), raw("b", 1, {1}, 8, 8), raw("a", 9, {1}, 16, 8)},
         "artifact tensor name is duplicated"},
        {"dtype 0", {raw("a", 0, {1}, 0, 8)}, "artifact has unknown dtype"},
        {"dtype 4", {raw("a", 4, {1}, 0, 8)}, "artifact has unknown dtype"},
        {"shape overflow", {raw("a", 3, {1ULL << 32, 1ULL << 32}, 0, 0)}, "artifact tensor shape overflows"},
        // A zero dim ends the product before a later dim could overflow it.
        {"zero dim stops the product", {raw("a", 3, {1ULL << 32, 0, 1ULL << 32}, 0, 0)}, "<no error>"},
        {"byte count overflow", {raw("a", 1, {1ULL << 62}, 0, 0)}, "artifact tensor byte count mismatch"},
        {"byte count mismatch", {raw("a", 2, {3}, 0, 11)}, "artifact tensor byte count mismatch"},
        {"zero dim with bytes", {raw("a", 2, {3, 0}, 0, 4)}, "artifact tensor byte count mismatch"},
        {"over the size limit", {raw("a", 1, {3}, 0, 24)}, "artifact tensor exceeds size limit"},
        {"range overflow", {raw("a", 1, {1}, kMax - 3, 8)}, "artifact offset overflows"},
        {"past the payload", {raw("a", 1, {2}, 32, 16)}, "artifact tensor range exceeds payload"},
        {"empty past the payload", {raw("a", 1, {0}, 41, 0)}, "artifact tensor range exceeds payload"},
        {"empty at the payload end", {raw("a", 1, {0}, 40, 0)}, "<no error>"},
    };
    for (const Case& c : cases) {
        // The payload length of 40 and the 16-byte tensor limit are what the boundary cases are
        // built around.
        EXPECT_EQ(directoryError(c.entries, 40, small), c.message) << c.name;
    }
}

TEST(ArtifactContainer, RangesMayAbutOrGapButNotOverlapInAnyOrder) {
    const auto f64 = [](std::string name, std::uint64_t count, std::uint64_t offset) {
        // The byte count is always the correct 8 per element, so only the position of a range can
        // make a case fail.
        return entry(std::move(name), ArtifactDType::Float64, {count}, offset, 8 * count);
    };
    struct Case {
        const char* name;
        std::vector<TensorDirectoryEntry> entries;
        std::string message;
    };
    // Two elements at 0 cover bytes 0 to 15, so a start at 16 abuts and a start at 15 shares one
    // byte. An empty range at 8 lies inside them and is refused, while at 0 or 16 it touches only
    // an edge. In the nested case `after` merely abuts `outer`; the overlap is with `inner`.
    const std::vector<Case> cases = {
        {"abutting, reversed", {f64("b", 2, 16), f64("a", 2, 0)}, "<no error>"},
        {"gapped", {f64("a", 1, 0), f64("b", 1, 40)}, "<no error>"},
        {"sharing one byte", {f64("a", 2, 0), f64("b", 2, 15)}, "artifact tensor ranges overlap"},
        {"sharing one byte, reversed", {f64("b", 2, 15), f64("a", 2, 0)}, "artifact tensor ranges overlap"},
        {"same range", {f64("a", 1, 8), f64("b", 1, 8)}, "artifact tensor ranges overlap"},
        {"nested",
         {f64("outer", 4, 0), f64("inner", 1, 8), f64("after", 1, 32)},
         "artifact tensor ranges overlap"},
        {"empty strictly inside", {f64("a", 2, 0), f64("e", 0, 8)}, "artifact tensor ranges overlap"},
        {"empty at a start", {f64("a", 2, 0), f64("e", 0, 0)}, "<no error>"},
        {"empty at an end", {f64("a", 2, 0), f64("e", 0, 16)}, "<no error>"},
        {"two empties at one offset", {f64("e", 0, 8), f64("f", 0, 8)}, "<no error>"},
    };
    for (const Case& c : cases) {
        // 48 bytes just fit the gapped case, whose second tensor ends at 40 + 8, so no range here
        // fails for leaving the payload.
        EXPECT_EQ(directoryError(c.entries, 48), c.message) << c.name;
    }
}

TEST(ArtifactContainer, ElementCountAndOffsets) {
    EXPECT_EQ(artifactElementCount(std::vector<std::uint64_t>{2, 3, 4}), 24u);
    // Reaching the largest value exactly is no overflow; only a product beyond it is, as with the
    // factor 2 below.
    EXPECT_EQ(artifactElementCount(std::vector<std::uint64_t>{kMax, 1}), kMax);
    // The empty product is 1. Rank 0 is refused by the manifest reader, not here.
    EXPECT_EQ(artifactElementCount(std::vector<std::uint64_t>{}), 1u);
    EXPECT_EQ(errorOf<std::invalid_argument>([] {
                  artifactElementCount(std::vector<std::uint64_t>{kMax, 2});
              }),
              "artifact tensor shape overflows");
    EXPECT_EQ(checkedOffsetAdd(kMax - 1, 1), kMax);
    EXPECT_EQ(errorOf<std::invalid_argument>([] { checkedOffsetAdd(kMax, 1); }), "artifact offset overflows");
}

TEST(ArtifactBytes, PrimitiveEncodingsAndCursorBounds) {
    Bytes out;
    appendLe16(out, 0x0102);
    appendF64(out, -2.0);
    appendArtifactText(out, "ab");
    // Little-endian: 0x0102 becomes 02 01, and -2.0, whose bits are C0 followed by seven zero
    // bytes, ends in C0. The text is a 32-bit length of 2 and then its characters, with no
    // terminator.
    EXPECT_EQ(out, (Bytes{0x02, 0x01, 0, 0, 0, 0, 0, 0, 0, 0xC0, 2, 0, 0, 0, 'a', 'b'}));
    // Replaces the eight bytes of the double in place, at indices 2 to 9. The size and the bytes
    // around them stay as they are.
    overwriteLe64(out, 2, 0x0807060504030201ULL);
    EXPECT_EQ(out[2], 0x01);
    EXPECT_EQ(out[9], 0x08);

    ArtifactCursor cursor(out);
    EXPECT_EQ(cursor.readU16(), 0x0102);
    EXPECT_EQ(cursor.readU64(), 0x0807060504030201ULL);
    EXPECT_EQ(cursor.readText(), "ab");
    EXPECT_EQ(cursor.remaining(), 0u);
    // The reads above used all 16 bytes: 2 + 8 + 4 + 2. One more byte must throw instead of
    // reading past the end.
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { cursor.readU8(); }), "truncated transformer artifact");

    // A failed read leaves the cursor where it was.
    ArtifactCursor three{std::span(out).first(3)};
    // Four bytes are wanted and three are left. The readU16 below still gets the first two, so the
    // failed read consumed nothing.
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { three.readU32(); }), "truncated transformer artifact");
    EXPECT_EQ(three.readU16(), 0x0102);
}

}  // namespace
}  // namespace Trelvik::Core::Quelna
