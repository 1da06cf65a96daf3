#pragma once
// The binary container of the transformer model and session files: a 40-byte header, a manifest whose
// head (spec hash, tokenizer binding, tensor directory) both files share, and a payload that holds the
// tensors' bytes. Writers build the whole file in memory; readers take the whole file as one span and
// check every length, count, offset and checksum before using what it describes. Every fault throws
// std::invalid_argument with a fixed message. Nothing here keeps state between calls.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "transformer/artifact_bytes.hpp"
#include "transformer/artifact_format.hpp"
#include "transformer/artifact_limits.hpp"

namespace Trelvik::Core::Quelna {

struct ArtifactHeader {
    std::uint16_t version = 0;
    std::uint64_t manifestLength = 0;
    std::uint64_t payloadLength = 0;
    std::uint64_t payloadOffset = 0;  // 40 + manifest length
};

// One tensor of the directory; offset is relative to the payload start, hash is stableHash64 of the
// tensor's byteCount bytes there.
struct TensorDirectoryEntry {
    std::string name;
    std::uint8_t dtype = 0;           // an ArtifactDType code
    std::vector<std::uint64_t> dims;  // outermost first
    std::uint64_t offset = 0;
    std::uint64_t byteCount = 0;
    std::uint64_t hash = 0;

    bool operator==(const TensorDirectoryEntry&) const = default;
};

// stableHash64 of the file with the checksum field (bytes 32 to 39) read as zero.
std::uint64_t artifactChecksum(std::span<const std::uint8_t> file) noexcept;

// The complete file: header (magic must be eight bytes), manifest, payload, checksum filled in.
std::vector<std::uint8_t> encodeArtifact(std::string_view magic, std::span<const std::uint8_t> manifest,
                                         std::span<const std::uint8_t> payload, std::uint16_t version);

// Checks size, magic, version (1 to maxVersion), endian mark, reserved word, manifest limit, lengths
// and checksum, in that order; the first failing check decides the message.
ArtifactHeader readArtifactHeader(std::span<const std::uint8_t> file, std::string_view magic,
                                  const TransformerArtifactLimits& limits, std::uint16_t maxVersion);

// readArtifactHeader without the checksum, for a reader that verifies the checksum in the same pass
// as its tensors (hashArtifactTensors). Such a reader must report "artifact global checksum mismatch"
// before any later fault: on a fault found before that pass it calls verifyArtifactChecksum first.
ArtifactHeader readArtifactLayout(std::span<const std::uint8_t> file, std::string_view magic,
                                  const TransformerArtifactLimits& limits, std::uint16_t maxVersion);

// "artifact global checksum mismatch" unless the stored checksum is the file's.
void verifyArtifactChecksum(std::span<const std::uint8_t> file);

// One pass over the file that verifies its checksum (as verifyArtifactChecksum) and returns
// stableHash64 of each entry's bytes, in directory order, at about the cost of the checksum alone. The
// entries must have passed validateTensorDirectory for the header's payload length.
std::vector<std::uint64_t> hashArtifactTensors(std::span<const std::uint8_t> file,
                                               const ArtifactHeader& header,
                                               std::span<const TensorDirectoryEntry> entries);

// The manifest head; the caller appends its file's tail.
std::vector<std::uint8_t> encodeArtifactManifest(std::span<const TensorDirectoryEntry> entries,
                                                 std::uint64_t specHash,
                                                 const std::optional<std::string>& tokenizerBinding);

// Reads the manifest head from a cursor over exactly the manifest and leaves the cursor behind the
// directory. Bounds the tensor count and ranks; dtypes and sizes are left to validateTensorDirectory.
std::vector<TensorDirectoryEntry> readModelManifest(ArtifactCursor& cursor,
                                                    const TransformerArtifactLimits& limits,
                                                    std::uint64_t& specHash,
                                                    std::optional<std::string>& tokenizerBinding);

// Names, dtypes, byte counts, size limit and payload ranges, entry by entry, then overlaps between
// ranges. Ranges that only touch are allowed; an empty range strictly inside another overlaps it.
void validateTensorDirectory(std::span<const TensorDirectoryEntry> entries, std::uint64_t payloadLength,
                             const TransformerArtifactLimits& limits);

// The product of the dims, 0 as soon as a dim is 0; "artifact tensor shape overflows" past 2^64 - 1.
std::uint64_t artifactElementCount(std::span<const std::uint64_t> dims);

// The directory entry of the tensor a writer just appended to payload from offset on: its byteCount
// is what was appended, its hash stableHash64 of those bytes.
TensorDirectoryEntry describeAppendedTensor(std::span<const std::uint8_t> payload, std::uint64_t offset,
                                            std::string name, ArtifactDType dtype,
                                            std::vector<std::uint64_t> dims);

// The bytes of an entry that validateTensorDirectory accepted, inside the file's payload.
std::span<const std::uint8_t> artifactTensorBytes(std::span<const std::uint8_t> file,
                                                  const ArtifactHeader& header,
                                                  const TensorDirectoryEntry& entry) noexcept;

}  // namespace Trelvik::Core::Quelna
