#pragma once
// The capability evidence of a resolved system: one text naming the graph hash and, for every engine
// and adapter, its factory's descriptor, claimed evidence and probed evidence; and its stableHash64.
// The hash is what the scheduler, the trace and the run files carry, so the text's form is fixed.

#include <cstdint>
#include <string>

#include "orchestration/resolved_system.hpp"

namespace Trelvik::Core::Orchestration {

std::string capabilityEvidenceText(const ResolvedSystem& resolved);

std::uint64_t capabilityEvidenceHash(const ResolvedSystem& resolved);

}  // namespace Trelvik::Core::Orchestration
