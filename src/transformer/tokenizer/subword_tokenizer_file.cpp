// Writing and reading the "QUELSUB2" file of the subword tokenizer.

#include <algorithm>
#include <array>
#include <limits>
#include <stdexcept>

#include "orchestration/encoding/byte_append.hpp"
#include "orchestration/encoding/stable_hash.hpp"
#include "transformer/tokenizer/little_endian.hpp"
#include "transformer/tokenizer/subword_tokenizer.hpp"
#include "transformer/tokenizer/subword_tokenizer_format.hpp"
#include "transformer/tokenizer/tokenizer_error.hpp"

namespace Trelvik::Core::Quelna {
namespace {

using Orchestration::stableHash64;

// The bytes of an id below the one being read: a single byte, or an earlier merge's bytes.
std::span<const std::uint8_t> tokenBytes(const std::vector<SubwordMerge>& merges,
                                         const std::array<std::uint8_t, 256>& singleBytes, std::uint32_t id) {
    if (id < 256) {
        return std::span<const std::uint8_t>(singleBytes).subspan(id, 1);
    }
    // The caller must have checked id against the merges read so far, as the index is not checked
    // here.
    return merges[id - 256].bytes;
}

bool isExpansion(std::span<const std::uint8_t> merged, std::span<const std::uint8_t> left,
                 std::span<const std::uint8_t> right) {
    // The size test comes first because first and subspan need left's length to lie within merged.
    return merged.size() == left.size() + right.size() &&
           std::ranges::equal(merged.first(left.size()), left) &&
           std::ranges::equal(merged.subspan(left.size()), right);
}

}  // namespace

// Each merge becomes a record of left, right, length and bytes, so joining ids 97 and 98 takes 4 +
// 4 + 4 + 2 = 14 bytes.
std::vector<std::uint8_t> encodeSubwordTokenizerArtifact(std::span<const SubwordMerge> merges) {
    std::vector<std::uint8_t> payload;
    for (const SubwordMerge& merge : merges) {
        Orchestration::appendLe32(payload, merge.left);
        Orchestration::appendLe32(payload, merge.right);
        Orchestration::appendLe32(payload, static_cast<std::uint32_t>(merge.bytes.size()));
        Orchestration::appendBytes(payload, merge.bytes);
    }
    // This also covers the 32-bit casts of each merge's length and of the count, since the payload
    // is no smaller than either.
    if (payload.size() > std::numeric_limits<std::uint32_t>::max()) {
        throw std::length_error("BPE merge list exceeds the file's payload length");
    }
    std::vector<std::uint8_t> file;
    file.reserve(kSubwordTokenizerHeaderBytes + payload.size());
    appendText(file, kSubwordTokenizerMagic);
    appendLe16(file, kSubwordTokenizerVersion);
    appendLe16(file, kTokenizerEndianMark);
    Orchestration::appendLe32(file, static_cast<std::uint32_t>(merges.size()));
    Orchestration::appendLe32(file, static_cast<std::uint32_t>(payload.size()));
    // The checksum covers the payload alone; loading checks the header fields one by one.
    Orchestration::appendLe64(file, stableHash64(std::span<const std::uint8_t>(payload)));
    Orchestration::appendBytes(file, payload);
    return file;
}

SubwordTokenizer loadSubwordTokenizerArtifact(std::span<const std::uint8_t> bytes, std::uint64_t maxBytes) {
    // The size is checked before the fixed-offset reads below, which do no bounds checks of their
    // own.
    if (bytes.size() > maxBytes || bytes.size() < kSubwordTokenizerHeaderBytes ||
        !startsWith(bytes, kSubwordTokenizerMagic)) {
        throwInvalidArtifact("invalid BPE tokenizer artifact");
    }
    if (readLe16(bytes, 8) != kSubwordTokenizerVersion || readLe16(bytes, 10) != kTokenizerEndianMark) {
        throwInvalidArtifact("unsupported BPE tokenizer format");
    }
    const std::uint32_t count = readLe32(bytes, 12);
    const std::span<const std::uint8_t> payload = bytes.subspan(kSubwordTokenizerHeaderBytes);
    // The tests run left to right, so the payload is hashed only once the count is within its
    // limit and the length agrees.
    if (count > kSubwordMaxMerges || readLe32(bytes, 16) != payload.size() ||
        readLe64(bytes, 20) != stableHash64(payload)) {
        throwInvalidArtifact("BPE tokenizer length or checksum mismatch");
    }

    std::array<std::uint8_t, 256> singleBytes{};
    for (std::size_t i = 0; i < singleBytes.size(); ++i) {
        singleBytes[i] = static_cast<std::uint8_t>(i);
    }
    std::vector<SubwordMerge> merges;
    // A record takes at least 14 bytes, so a count the payload cannot carry reserves nothing extra.
    merges.reserve(std::min<std::size_t>(
        count, payload.size() / (kSubwordMergeRecordHeaderBytes + kSubwordMinMergeBytes)));
    std::size_t offset = kSubwordTokenizerHeaderBytes;
    for (std::uint32_t k = 0; k < count; ++k) {
        const std::uint32_t id = 256 + k;
        // The subtraction cannot wrap: offset never passes the end, as each record's length is
        // checked against what is left.
        if (bytes.size() - offset < kSubwordMergeRecordHeaderBytes) {
            throwInvalidArtifact("truncated BPE merge");
        }
        SubwordMerge merge;
        merge.left = readLe32(bytes, offset);
        merge.right = readLe32(bytes, offset + 4);
        const std::uint32_t length = readLe32(bytes, offset + 8);
        const std::size_t start = offset + kSubwordMergeRecordHeaderBytes;
        // With left and right below id, tokenBytes finds them among the single bytes or the merges
        // already read; merge 0, with id 256, can name only single bytes.
        if (merge.left >= id || merge.right >= id || length < kSubwordMinMergeBytes ||
            length > bytes.size() - start) {
            throwInvalidArtifact("invalid BPE merge");
        }
        const std::span<const std::uint8_t> merged = bytes.subspan(start, length);
        // The stored bytes must be left's followed by right's, so left 97 and right 98 allow only
        // the bytes 97, 98.
        if (!isExpansion(merged, tokenBytes(merges, singleBytes, merge.left),
                         tokenBytes(merges, singleBytes, merge.right))) {
            throwInvalidArtifact("BPE merge expansion mismatch");
        }
        merge.bytes.assign(merged.begin(), merged.end());
        merges.push_back(std::move(merge));
        offset = start + length;
    }
    // Bytes are left over when the header's count is lower than the number of records, such as a
    // count of 1 before two records.
    if (offset != bytes.size()) {
        throwInvalidArtifact("trailing BPE tokenizer data");
    }
    SubwordTokenizer tokenizer(std::move(merges));
    // Writing the merges out again and comparing ties the hash to the input: the tokenizer's hash
    // is then that of the very bytes read.
    if (!std::ranges::equal(tokenizer.canonicalFile(), bytes)) {
        throwInvalidArtifact("non-canonical BPE tokenizer artifact");
    }
    return tokenizer;
}

}  // namespace Trelvik::Core::Quelna
