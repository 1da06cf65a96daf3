/*
 * Writes and reads a container made of a fixed header, a manifest listing named tensors, and a
 * payload holding their bytes. Reading goes in stages: the header's layout is checked, then the
 * manifest is parsed, then the directory is validated against the payload length. Later steps
 * index the file without checks of their own and depend on the earlier ones having passed. The
 * global checksum covers the whole file with its own field counted as zeros, and can be verified
 * alone or in the same pass that hashes the tensors.
 */
#include "transformer/artifact_container.hpp"

#include <algorithm>
#include <limits>
#include <numeric>
#include <set>
#include <utility>

#include "orchestration/encoding/byte_append.hpp"
#include "orchestration/encoding/stable_hash.hpp"
#include "transformer/artifact_format.hpp"

namespace Trelvik::Core::Quelna {
namespace {

using Orchestration::appendLe32;
using Orchestration::appendLe64;

// The fewest manifest bytes one directory entry can take: an empty name, dtype, rank 1 and its dim,
// offset, byteCount and hash. Bounds what a claimed tensor count may reserve.
constexpr std::size_t kMinEntryBytes = 4 + 1 + 4 + 8 + 8 + 8 + 8;

// Reads the fields in the order encodeArtifactManifest writes them. Only the rank is judged here;
// the dtype, sizes and offsets are left to validateEntry.
TensorDirectoryEntry readEntry(ArtifactCursor& cursor, const TransformerArtifactLimits& limits) {
    TensorDirectoryEntry entry;
    entry.name = cursor.readText();
    entry.dtype = cursor.readU8();
    const std::uint32_t rank = cursor.readU32();
    if (rank == 0 || rank > limits.maxRank) {
        throwArtifactFault("artifact tensor rank exceeds limit");
    }
    // The reservation is capped by what the remaining bytes could hold: with 40 bytes left, at
    // most 5 dims are reserved whatever rank is claimed. A rank beyond the data then fails in
    // readU64.
    entry.dims.reserve(std::min<std::size_t>(rank, cursor.remaining() / 8));
    for (std::uint32_t i = 0; i < rank; ++i) {
        entry.dims.push_back(cursor.readU64());
    }
    entry.offset = cursor.readU64();
    entry.byteCount = cursor.readU64();
    entry.hash = cursor.readU64();
    return entry;
}

// The checks of one entry on its own; returns its payload range [begin, end).
std::pair<std::uint64_t, std::uint64_t> validateEntry(const TensorDirectoryEntry& entry,
                                                      std::uint64_t payloadLength,
                                                      const TransformerArtifactLimits& limits) {
    const std::optional<std::uint64_t> elementBytes = artifactDTypeBytes(entry.dtype);
    if (!elementBytes) {
        throwArtifactFault("artifact has unknown dtype");
    }
    const std::uint64_t count = artifactElementCount(entry.dims);
    // The division test comes first so the product cannot wrap into a matching value. With 8-byte
    // elements, dims 2 and 3 require a byteCount of exactly 48. A zero dim gives a count of 0 and
    // requires a byteCount of 0.
    if (count > std::numeric_limits<std::uint64_t>::max() / *elementBytes ||
        count * *elementBytes != entry.byteCount) {
        throwArtifactFault("artifact tensor byte count mismatch");
    }
    if (entry.byteCount > limits.maxTensorBytes) {
        throwArtifactFault("artifact tensor exceeds size limit");
    }
    const std::uint64_t end = checkedOffsetAdd(entry.offset, entry.byteCount);
    // The end is exclusive, so a tensor may finish exactly at the payload's end.
    if (end > payloadLength) {
        throwArtifactFault("artifact tensor range exceeds payload");
    }
    return {entry.offset, end};
}

// Carries a running hash over more bytes. Feeding a file in consecutive pieces gives the same
// result as feeding it whole, which lets the checksum be split around its own field and around
// tensors.
std::uint64_t continueHash(std::uint64_t hash, std::span<const std::uint8_t> bytes) noexcept {
    for (const std::uint8_t b : bytes) {
        hash ^= b;
        hash *= Orchestration::kStableHashPrime;
    }
    return hash;
}

// Hashed in place of the stored checksum's eight bytes.
constexpr std::uint8_t kZeros[8] = {};

}  // namespace

// Hashes the bytes before the checksum field, then zeros in its place, then the rest. The clamps
// let it accept a file of whatever length: one ending 3 bytes into the field contributes 3 zeros,
// and one ending earlier contributes none.
std::uint64_t artifactChecksum(std::span<const std::uint8_t> file) noexcept {
    const std::size_t fieldBegin = std::min(file.size(), kArtifactChecksumOffset);
    const std::size_t fieldEnd = std::min(file.size(), kArtifactChecksumOffset + 8);
    const std::uint64_t hash = continueHash(Orchestration::kStableHashBasis, file.first(fieldBegin));
    return continueHash(continueHash(hash, std::span(kZeros).first(fieldEnd - fieldBegin)),
                        file.subspan(fieldEnd));
}

std::vector<std::uint8_t> encodeArtifact(std::string_view magic, std::span<const std::uint8_t> manifest,
                                         std::span<const std::uint8_t> payload, std::uint16_t version) {
    std::vector<std::uint8_t> file;
    file.reserve(kArtifactHeaderBytes + manifest.size() + payload.size());
    // The magic goes in as given. It must be kArtifactMagicBytes long, or the fields after it miss
    // the offsets the reader uses.
    file.insert(file.end(), magic.begin(), magic.end());
    appendLe16(file, version);
    appendLe16(file, kArtifactEndianMark);
    appendLe32(file, 0);
    appendLe64(file, manifest.size());
    appendLe64(file, payload.size());
    // Placeholder for the checksum, filled in below.
    appendLe64(file, 0);
    file.insert(file.end(), manifest.begin(), manifest.end());
    file.insert(file.end(), payload.begin(), payload.end());
    // Has to be the last step, since the checksum covers the manifest and payload. Overwriting the
    // field afterwards does not invalidate it, because the field counts as zeros.
    overwriteLe64(file, kArtifactChecksumOffset, artifactChecksum(file));
    return file;
}

ArtifactHeader readArtifactHeader(std::span<const std::uint8_t> file, std::string_view magic,
                                  const TransformerArtifactLimits& limits, std::uint16_t maxVersion) {
    // The layout check must run first: it guarantees a full header, and verifyArtifactChecksum
    // reads the checksum field without testing the size.
    const ArtifactHeader header = readArtifactLayout(file, magic, limits, maxVersion);
    verifyArtifactChecksum(file);
    return header;
}

// Checks the header alone and leaves the checksum unverified, so a caller can have
// hashArtifactTensors verify it while hashing the tensors instead of reading the file twice.
ArtifactHeader readArtifactLayout(std::span<const std::uint8_t> file, std::string_view magic,
                                  const TransformerArtifactLimits& limits, std::uint16_t maxVersion) {
    if (file.size() > limits.maxFileBytes) {
        throwArtifactFault("artifact exceeds file size limit");
    }
    if (file.size() < kArtifactHeaderBytes) {
        throwArtifactFault("truncated artifact header");
    }
    // The magic's length is compared first, which keeps std::equal within the header bytes known
    // to exist.
    if (magic.size() != kArtifactMagicBytes || !std::equal(magic.begin(), magic.end(), file.begin())) {
        throwArtifactFault("artifact magic mismatch");
    }
    ArtifactHeader header;
    header.version = loadLe16(file.data() + kArtifactVersionOffset);
    if (header.version == 0 || header.version > maxVersion) {
        throwArtifactFault("unknown artifact version");
    }
    if (loadLe16(file.data() + kArtifactEndianOffset) != kArtifactEndianMark) {
        throwArtifactFault("artifact endian mismatch");
    }
    if (loadLe32(file.data() + kArtifactReservedOffset) != 0) {
        throwArtifactFault("artifact reserved header is nonzero");
    }
    header.manifestLength = loadLe64(file.data() + kArtifactManifestLengthOffset);
    header.payloadLength = loadLe64(file.data() + kArtifactPayloadLengthOffset);
    if (header.manifestLength > limits.maxManifestBytes) {
        throwArtifactFault("artifact manifest exceeds limit");
    }
    header.payloadOffset = checkedOffsetAdd(kArtifactHeaderBytes, header.manifestLength);
    // The lengths must account for every byte: a manifest of 100 and a payload of 400 need a file
    // of exactly 500 bytes plus the header. Both additions are checked, so huge lengths cannot
    // wrap to the right size.
    if (checkedOffsetAdd(header.payloadOffset, header.payloadLength) != file.size()) {
        throwArtifactFault("artifact lengths do not match file");
    }
    return header;
}

void verifyArtifactChecksum(std::span<const std::uint8_t> file) {
    if (loadLe64(file.data() + kArtifactChecksumOffset) != artifactChecksum(file)) {
        throwArtifactFault("artifact global checksum mismatch");
    }
}

std::vector<std::uint64_t> hashArtifactTensors(std::span<const std::uint8_t> file,
                                               const ArtifactHeader& header,
                                               std::span<const TensorDirectoryEntry> entries) {
    std::vector<std::size_t> order(entries.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Size breaks ties so that an empty tensor precedes a non-empty one at the same offset. If 32
    // bytes at offset 16 came before 0 bytes at 16, the position would already be at 48 and begin
    // - at would wrap.
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return std::pair(entries[a].offset, entries[a].byteCount) <
               std::pair(entries[b].offset, entries[b].byteCount);
    });
    std::vector<std::uint64_t> hashes(entries.size());
    // The header and manifest, then the payload in file order: gaps feed the checksum alone.
    std::size_t at = kArtifactChecksumOffset + 8;
    // Starts the chain with the header up to the end of the checksum field, that field hashed as
    // zeros. Continuing over the rest gives the same value as artifactChecksum(file).
    std::uint64_t checksum = artifactChecksum(file.first(at));
    for (const std::size_t index : order) {
        const std::size_t begin = header.payloadOffset + entries[index].offset;
        checksum = continueHash(checksum, file.subspan(at, begin - at));
        // Two independent chains over the same bytes run side by side, so the tensor hash comes free.
        std::uint64_t hash = Orchestration::kStableHashBasis;
        for (const std::uint8_t b : file.subspan(begin, entries[index].byteCount)) {
            checksum = (checksum ^ b) * Orchestration::kStableHashPrime;
            hash = (hash ^ b) * Orchestration::kStableHashPrime;
        }
        // Stored under the directory index, so the result follows the order of entries and not the
        // file order of the loop.
        hashes[index] = hash;
        at = begin + entries[index].byteCount;
    }
    // Covers the bytes after the last tensor, or everything past the checksum field when there are
    // no entries.
    checksum = continueHash(checksum, file.subspan(at));
    if (loadLe64(file.data() + kArtifactChecksumOffset) != checksum) {
        throwArtifactFault("artifact global checksum mismatch");
    }
    return hashes;
}

std::vector<std::uint8_t> encodeArtifactManifest(std::span<const TensorDirectoryEntry> entries,
                                                 std::uint64_t specHash,
                                                 const std::optional<std::string>& tokenizerBinding) {
    // The count is stored in 32 bits, so a larger one is refused rather than cut by the cast
    // below. The rank of each entry gets the same treatment.
    if (entries.size() > std::numeric_limits<std::uint32_t>::max()) {
        throwArtifactFault("artifact tensor count exceeds limit");
    }
    std::vector<std::uint8_t> manifest;
    appendLe64(manifest, specHash);
    // The flag tells the reader whether a binding text follows, which keeps an absent binding
    // distinct from an empty one.
    manifest.push_back(tokenizerBinding ? kArtifactHasBinding : kArtifactNoBinding);
    if (tokenizerBinding) {
        appendArtifactText(manifest, *tokenizerBinding);
    }
    appendLe32(manifest, static_cast<std::uint32_t>(entries.size()));
    for (const TensorDirectoryEntry& entry : entries) {
        if (entry.dims.size() > std::numeric_limits<std::uint32_t>::max()) {
            throwArtifactFault("artifact tensor rank exceeds limit");
        }
        appendArtifactText(manifest, entry.name);
        manifest.push_back(entry.dtype);
        appendLe32(manifest, static_cast<std::uint32_t>(entry.dims.size()));
        for (const std::uint64_t dim : entry.dims) {
            appendLe64(manifest, dim);
        }
        appendLe64(manifest, entry.offset);
        appendLe64(manifest, entry.byteCount);
        appendLe64(manifest, entry.hash);
    }
    return manifest;
}

// Parses what encodeArtifactManifest writes and leaves the cursor just past the last entry. Names,
// ranges and dtypes are not judged here; validateTensorDirectory does that.
std::vector<TensorDirectoryEntry> readModelManifest(ArtifactCursor& cursor,
                                                    const TransformerArtifactLimits& limits,
                                                    std::uint64_t& specHash,
                                                    std::optional<std::string>& tokenizerBinding) {
    const std::uint64_t hash = cursor.readU64();
    const std::uint8_t flag = cursor.readU8();
    if (flag > kArtifactHasBinding) {
        throwArtifactFault("invalid tokenizer binding flag");
    }
    std::optional<std::string> binding;
    if (flag == kArtifactHasBinding) {
        binding = cursor.readText();
    }
    const std::uint32_t count = cursor.readU32();
    if (count > limits.maxTensors) {
        throwArtifactFault("artifact tensor count exceeds limit");
    }
    std::vector<TensorDirectoryEntry> entries;
    // A claimed count cannot force a large allocation. An entry takes at least 41 bytes, so with
    // 410 bytes left at most 10 entries are reserved, even if 1000 are claimed.
    entries.reserve(std::min<std::size_t>(count, cursor.remaining() / kMinEntryBytes));
    for (std::uint32_t i = 0; i < count; ++i) {
        entries.push_back(readEntry(cursor, limits));
    }
    // The output parameters are set only once the whole directory has been read, so a parse error
    // leaves the caller's values as they were.
    specHash = hash;
    tokenizerBinding = std::move(binding);
    return entries;
}

// Checks each entry on its own, then the entries against each other. Gaps between tensors are
// accepted; overlaps are not.
void validateTensorDirectory(std::span<const TensorDirectoryEntry> entries, std::uint64_t payloadLength,
                             const TransformerArtifactLimits& limits) {
    // The views point into the names held by entries, which stay in place for the whole call.
    std::set<std::string_view> seen;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
    ranges.reserve(entries.size());
    for (const TensorDirectoryEntry& entry : entries) {
        if (entry.name.empty()) {
            throwArtifactFault("artifact tensor has empty name");
        }
        // A set of the earlier names, so a crafted directory of many similar names stays n log n.
        if (!seen.insert(entry.name).second) {
            throwArtifactFault("artifact tensor name is duplicated");
        }
        ranges.push_back(validateEntry(entry, payloadLength, limits));
    }
    // Once sorted by start and then end, comparing neighbours is enough. [0,16) and [16,48) pass,
    // while [0,16) and [8,24) fail because 8 < 16. An empty range may sit on a boundary but not
    // inside another tensor.
    std::sort(ranges.begin(), ranges.end());
    for (std::size_t i = 1; i < ranges.size(); ++i) {
        if (ranges[i].first < ranges[i - 1].second) {
            throwArtifactFault("artifact tensor ranges overlap");
        }
    }
}

// Multiplies the dims, giving 1 for an empty list. A zero dim returns at once without looking at
// later ones. The division test catches overflow before it happens: two dims of 2^32 are refused
// at the second.
std::uint64_t artifactElementCount(std::span<const std::uint64_t> dims) {
    std::uint64_t count = 1;
    for (const std::uint64_t dim : dims) {
        if (dim == 0) {
            return 0;
        }
        if (count > std::numeric_limits<std::uint64_t>::max() / dim) {
            throwArtifactFault("artifact tensor shape overflows");
        }
        count *= dim;
    }
    return count;
}

// Describes the tensor that runs from offset to the payload's current end, so it must be called
// after that tensor is appended and before the next one is. If the payload grew from 16 to 48
// bytes, offset 16 yields a byteCount of 32. The offset must not exceed the payload's size.
TensorDirectoryEntry describeAppendedTensor(std::span<const std::uint8_t> payload, std::uint64_t offset,
                                            std::string name, ArtifactDType dtype,
                                            std::vector<std::uint64_t> dims) {
    const std::span<const std::uint8_t> bytes = payload.subspan(offset);
    return {std::move(name), static_cast<std::uint8_t>(dtype),  std::move(dims), offset,
            bytes.size(),    Orchestration::stableHash64(bytes)};
}

std::span<const std::uint8_t> artifactTensorBytes(std::span<const std::uint8_t> file,
                                                  const ArtifactHeader& header,
                                                  const TensorDirectoryEntry& entry) noexcept {
    // Entry offsets count from the payload's start, hence the added payloadOffset. Nothing is
    // checked, so the entry must have been validated against this header. The result is a view and
    // lives only as long as the file's bytes.
    return file.subspan(header.payloadOffset + entry.offset, entry.byteCount);
}

}  // namespace Trelvik::Core::Quelna
