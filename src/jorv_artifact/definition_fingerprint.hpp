#pragma once
// The 64-bit definition fingerprint of a lowered topology: stableHash64 of its canonical definition
// text, which a JORV runtime writes into its checkpoints and compares on restore, so a snapshot
// restores only into an engine built from the same network and declarations.
//
// The canonical text is, with nothing between entries:
//   per neuron          N:<type>:<name>;
//   per edge            E:<source>:<target>:<weight as printf "%f" in the C locale>:<synapse type>;
//   per declaration     <kind>:<name>{<fields>}   general declarations first, then neuron declarations
// where a field list renders each field as <name>= then every raw value token followed by ",", then its
// children by the same rule, then ";": delay = 2 ms gives delay==,2,ms,; and a field axis x with a body
// size = 4 gives axis=x,size==,4,;;. Tokens are written raw, nothing is escaped.
//
// The fingerprint is hashed as the text is produced, so a topology of millions of edges never holds
// its whole text in memory.

#include <cstdint>
#include <string>

#include "language/runtime_topology.hpp"

namespace Trelvik::Core::Orchestration {

std::uint64_t definitionFingerprint(const Quelna::RuntimeTopology& topology);

// The text itself, for inspection; definitionFingerprint equals stableHash64 of it.
std::string canonicalDefinitionText(const Quelna::RuntimeTopology& topology);

}  // namespace Trelvik::Core::Orchestration
