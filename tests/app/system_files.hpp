#pragma once
// Writes what a user system needs on disk for a test: one configuration file per engine and an artifact
// manifest that binds them to the declared system, with correct digests and graph hash.

#include <filesystem>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "orchestration/canonical_ir.hpp"
#include "orchestration/sha256.hpp"
#include "orchestration/system_spec.hpp"
#include "support/scratch_directory.hpp"

namespace Trelvik::Core::Orchestration::Testing {

inline constexpr const char* kSourceConfiguration =
    R"({"schema":"quelna-artifact-io-engine-v1","mode":"source"})";
inline constexpr const char* kSinkConfiguration =
    R"({"schema":"quelna-artifact-io-engine-v1","mode":"sink"})";

// `configurations` maps engine id to its configuration text; engines not named get "{}". Returns the
// manifest path, "<directory>/manifest.json".
inline std::filesystem::path writeSystemArtifacts(const Core::Testing::ScratchDirectory& scratch,
                                                  const SystemSpec& spec,
                                                  const std::map<std::string, std::string>& configurations,
                                                  const std::string& directory = "artifacts") {
    nlohmann::json engines = nlohmann::json::array();
    for (const EngineSpec& engine : spec.engines) {
        const auto found = configurations.find(engine.id);
        const std::string text = found == configurations.end() ? "{}" : found->second;
        const std::string file = engine.id + ".json";
        scratch.write(std::filesystem::path(directory) / file, text);
        engines.push_back(
            {{"id", engine.id},
             {"config_hash", engine.configHash},
             {"components", {{{"role", "configuration"}, {"path", file}, {"sha256", sha256(text)}}}}});
    }
    const nlohmann::json manifest = {{"schema", "quelna-system-artifacts-v2"},
                                     {"system", spec.name},
                                     {"system_graph_hash", graphHash(spec)},
                                     {"engines", engines}};
    return scratch.write(std::filesystem::path(directory) / "manifest.json", manifest.dump());
}

}  // namespace Trelvik::Core::Orchestration::Testing
