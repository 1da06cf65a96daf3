#pragma once
// Writes what a user system needs on disk for a test: the engines' artifact component files and an
// artifact manifest that binds them to the declared system, with correct digests and graph hash.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "orchestration/canonical_ir.hpp"
#include "orchestration/encoding/sha256.hpp"
#include "orchestration/system_spec.hpp"
#include "support/scratch_directory.hpp"

namespace Trelvik::Core::Orchestration::Testing {

inline constexpr const char* kSourceConfiguration =
    R"({"schema":"quelna-artifact-io-engine-v1","mode":"source"})";
inline constexpr const char* kSinkConfiguration =
    R"({"schema":"quelna-artifact-io-engine-v1","mode":"sink"})";

// One artifact component of an engine: its role, its file name in the manifest's directory and bytes.
struct ComponentFile {
    std::string role;
    std::string file;
    std::string bytes;
};

// The manifest that binds these components to the declared engines, with their digests and the
// system's graph hash; engines not named get no components.
inline nlohmann::json artifactManifest(const SystemSpec& spec,
                                       const std::map<std::string, std::vector<ComponentFile>>& components) {
    nlohmann::json engines = nlohmann::json::array();
    for (const EngineSpec& engine : spec.engines) {
        nlohmann::json entries = nlohmann::json::array();
        const auto found = components.find(engine.id);
        for (const ComponentFile& component : found == components.end() ? std::vector<ComponentFile>{} : found->second) {
            entries.push_back({{"role", component.role}, {"path", component.file}, {"sha256", sha256(component.bytes)}});
        }
        engines.push_back({{"id", engine.id}, {"config_hash", engine.configHash}, {"components", entries}});
    }
    return {{"schema", "quelna-system-artifacts-v2"},
            {"system", spec.name},
            {"system_graph_hash", graphHash(spec)},
            {"engines", engines}};
}

// Writes the components and their manifest into `directory`; returns the manifest path,
// "<directory>/manifest.json".
inline std::filesystem::path writeArtifactFiles(const Core::Testing::ScratchDirectory& scratch, const SystemSpec& spec,
                                                const std::map<std::string, std::vector<ComponentFile>>& components,
                                                const std::string& directory = "artifacts") {
    for (const auto& [engine, files] : components) {
        for (const ComponentFile& component : files) {
            scratch.write(std::filesystem::path(directory) / component.file, component.bytes);
        }
    }
    return scratch.write(std::filesystem::path(directory) / "manifest.json", artifactManifest(spec, components).dump());
}

// `configurations` maps engine id to its configuration text; engines not named get "{}". Each engine
// has its configuration, "<id>.json", as its one component.
inline std::filesystem::path writeSystemArtifacts(const Core::Testing::ScratchDirectory& scratch,
                                                  const SystemSpec& spec,
                                                  const std::map<std::string, std::string>& configurations,
                                                  const std::string& directory = "artifacts") {
    std::map<std::string, std::vector<ComponentFile>> components;
    for (const EngineSpec& engine : spec.engines) {
        const auto found = configurations.find(engine.id);
        components[engine.id] = {{"configuration", engine.id + ".json",
                                  found == configurations.end() ? "{}" : found->second}};
    }
    return writeArtifactFiles(scratch, spec, components, directory);
}

}  // namespace Trelvik::Core::Orchestration::Testing
