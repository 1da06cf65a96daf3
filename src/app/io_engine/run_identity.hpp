#pragma once
// The replay identity of a user-system run. The trace recorder is bound to it, and every engine of the
// run stamps it on its publications and work events, so that every committed transition of every engine
// kind reaches trace.jsonl.

#include <string_view>

namespace Trelvik::Core::Orchestration {

inline constexpr std::string_view kRunReplayIdentity{"public-system"};

}  // namespace Trelvik::Core::Orchestration
