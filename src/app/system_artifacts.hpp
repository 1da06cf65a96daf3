#pragma once
// Verification of the artifact manifest against a validated SystemSpec. verifySystemArtifacts reads
// the manifest and every component file it names, checks bindings and digests, and returns the bytes
// of every component, each file read once and hashed from the bytes returned; the resolvers build
// their engines from those bytes only, so a file changed after verification cannot reach an engine.
// A check that builds no engine (the dry run) can have the bytes discarded instead: each file is then
// hashed as it streams through a fixed buffer. The first failed check throws; there is no partial
// result. The records are plain values that own their bytes.

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "orchestration/system_spec.hpp"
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

// Whether the result carries the components' bytes (for building engines) or only their digests.
enum class ComponentBytes : std::uint8_t { Keep, Discard };

// `spec` must have passed validation. Component paths are resolved against the manifest's
// directory and must stay inside it. Throws std::runtime_error for I/O failures and
// std::invalid_argument for everything the manifest gets wrong.
VerifiedSystemArtifacts verifySystemArtifacts(const std::filesystem::path& manifestPath,
                                              const SystemSpec& spec,
                                              ComponentBytes componentBytes = ComponentBytes::Keep);

// Throws unless `value` is an object whose keys all lie in `allowed`; the first stray key in byte
// order is named. Missing keys are left to the field readers.
void requireExactManifestFields(const nlohmann::json& value, const std::set<std::string>& allowed);

// The string value of `key`; a missing key and a value of another type give the same error.
std::string manifestStringField(const nlohmann::json& object, std::string_view key);

}  // namespace Trelvik::Core::Orchestration
