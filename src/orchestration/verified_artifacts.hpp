#pragma once
// The verified artifact components of a system: per declared engine, the bytes of every component the
// manifest binds to it, read and digest-checked once. The resolvers build their engines from these
// bytes only, so a file changed after verification cannot reach an engine. Plain values that own
// their bytes.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_bytes.hpp"

namespace Trelvik::Core::Orchestration {

struct VerifiedArtifact {
    std::string role;
    std::filesystem::path path;  // weakly canonical, absolute, inside the manifest's directory
    std::string sha256;          // lowercase hexadecimal of the file's bytes
    Platform::FileBytes bytes;   // the file's bytes; empty when they were discarded

    friend bool operator==(const VerifiedArtifact&, const VerifiedArtifact&) = default;
};

struct VerifiedEngineArtifacts {
    std::string engineId;
    std::string configHash;
    std::vector<VerifiedArtifact> artifacts;  // in manifest order

    // The component with this role, or nullptr.
    const VerifiedArtifact* findArtifact(std::string_view role) const;

    friend bool operator==(const VerifiedEngineArtifacts&, const VerifiedEngineArtifacts&) = default;
};

struct VerifiedSystemArtifacts {
    std::filesystem::path manifestPath;            // absolute form of the path given, not canonicalised
    std::vector<VerifiedEngineArtifacts> engines;  // in manifest order, one per declared engine

    // The entry of this engine id, or nullptr.
    const VerifiedEngineArtifacts* findEngine(std::string_view engineId) const;

    friend bool operator==(const VerifiedSystemArtifacts&, const VerifiedSystemArtifacts&) = default;
};

}  // namespace Trelvik::Core::Orchestration
