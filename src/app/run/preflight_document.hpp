#pragma once
// `preflight.json` ("quelna-system-preflight-v1"): what a dry run verified. One compact JSON object
// whose members stand in ascending byte order of their keys, followed by one "\n". No engine is built
// on a dry run, so "engines_started" and "runtime_factories_prepared" are always false.

#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/manifest/system_artifacts.hpp"
#include "orchestration/system_spec.hpp"

namespace Trelvik::Core::Orchestration {

namespace Preflight {
inline constexpr std::string_view kFileName = "preflight.json";
inline constexpr std::string_view kSchema = "quelna-system-preflight-v1";
inline constexpr std::string_view kStatusVerified = "artifacts-verified";
}  // namespace Preflight

// `systemPath` is the absolute declaration path; the graph hash is recomputed from `spec`.
nlohmann::json preflightDocument(const SystemSpec& spec, const VerifiedSystemArtifacts& verified,
                                 const std::filesystem::path& systemPath);

// Compact, non-ASCII characters as UTF-8, one "\n" at the end. Throws the JSON library's type error
// when a name or path is not valid UTF-8.
std::string renderPreflightDocument(const nlohmann::json& document);

}  // namespace Trelvik::Core::Orchestration
