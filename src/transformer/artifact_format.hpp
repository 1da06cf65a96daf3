#pragma once
// Constants of the transformer artifact container shared by the model and session files: a fixed
// 40-byte header, then the manifest, then the payload. Stored files depend on these exact values; each
// file kind adds its own magic and version rule in its own format header.

#include <cstddef>
#include <cstdint>
#include <optional>

namespace Trelvik::Core::Quelna {

// Header layout: magic[8], version u16, endian mark u16, reserved u32, manifest length u64,
// payload length u64, checksum u64. The manifest starts right behind it.
inline constexpr std::size_t kArtifactMagicBytes = 8;
inline constexpr std::uint64_t kArtifactHeaderBytes = 40;
inline constexpr std::size_t kArtifactVersionOffset = 8;
inline constexpr std::size_t kArtifactEndianOffset = 10;
inline constexpr std::size_t kArtifactReservedOffset = 12;
inline constexpr std::size_t kArtifactManifestLengthOffset = 16;
inline constexpr std::size_t kArtifactPayloadLengthOffset = 24;
// The checksum covers the whole file with these eight bytes read as zero.
inline constexpr std::size_t kArtifactChecksumOffset = 32;

// Reads as the bytes 0x45 0x4C ("EL") in a little-endian file.
inline constexpr std::uint16_t kArtifactEndianMark = 0x4C45;

// Tokenizer binding flag of the manifest head.
inline constexpr std::uint8_t kArtifactNoBinding = 0;
inline constexpr std::uint8_t kArtifactHasBinding = 1;

// Element type codes of the tensor directory.
enum class ArtifactDType : std::uint8_t { Float64 = 1, UInt32 = 2, UInt8 = 3 };

// Bytes per element of a dtype code, or nothing for a code outside the table.
constexpr std::optional<std::uint64_t> artifactDTypeBytes(std::uint8_t code) noexcept {
    switch (static_cast<ArtifactDType>(code)) {
        case ArtifactDType::Float64:
            return 8;
        case ArtifactDType::UInt32:
            return 4;
        case ArtifactDType::UInt8:
            return 1;
    }
    return std::nullopt;
}

}  // namespace Trelvik::Core::Quelna
