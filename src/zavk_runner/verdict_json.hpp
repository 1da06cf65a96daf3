#pragma once
// The JSON verdict line "quelna-zavk-levelized-validation/1": one compact object and a line feed,
// with its members in a fixed order (not sorted): "schema", "runtime", "legacy_runtime_alias",
// "checks" (one {"id","group","status"} per check, in table order), "passed", "failed", "blocked",
// "inconclusive", "supported_hypotheses" and "verdict". It is assembled as text; the ids and groups
// of the check table need no escaping.

#include <string>
#include <string_view>

#include "zavk_runner/levelized_run.hpp"

namespace Trelvik::Core::ZavkRunner {

inline constexpr std::string_view kVerdictSchema = "quelna-zavk-levelized-validation/1";
inline constexpr std::string_view kVerdictRuntime = "zavk-levelized-experimental";
inline constexpr std::string_view kVerdictLegacyRuntimeAlias = "zavk-v2";

// `run` holds one raw status per check of the table.
std::string verdictJsonLine(const LevelizedRun& run);

}  // namespace Trelvik::Core::ZavkRunner
