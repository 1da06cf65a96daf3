#pragma once
// The artifact manifest "quelna-system-artifacts-v2": a JSON object that binds every declared engine
// to its configuration hash and to artifact files given by role, relative path and SHA-256.
//
//   { "schema": ..., "system": NAME, "system_graph_hash": U64,
//     "engines": [ { "id": ..., "config_hash": ...,
//                    "components": [ { "role": ..., "path": ..., "sha256": ... } ] } ] }

#include <cstddef>
#include <string_view>

namespace Trelvik::Core::Orchestration::ArtifactManifest {

inline constexpr std::string_view kSchema = "quelna-system-artifacts-v2";

inline constexpr std::string_view kSchemaKey = "schema";
inline constexpr std::string_view kSystemKey = "system";
inline constexpr std::string_view kGraphHashKey = "system_graph_hash";
inline constexpr std::string_view kEnginesKey = "engines";

inline constexpr std::string_view kIdKey = "id";
inline constexpr std::string_view kConfigHashKey = "config_hash";
inline constexpr std::string_view kComponentsKey = "components";

inline constexpr std::string_view kRoleKey = "role";
inline constexpr std::string_view kPathKey = "path";
inline constexpr std::string_view kSha256Key = "sha256";

// Digests are compared as text, so only the lowercase form is accepted.
inline constexpr std::size_t kSha256Length = 64;
inline constexpr std::string_view kSha256Digits = "0123456789abcdef";

}  // namespace Trelvik::Core::Orchestration::ArtifactManifest
