#pragma once
// The substrate snapshot of a JorvArtifactRuntime: its runtime checkpoint, every availability
// controller's state, both homeostasis ledgers of every temporal bank and the lineage observer's memory.
// The configuration is not saved; a snapshot restores only into an engine built from the same definition.

#include <cstdint>
#include <span>
#include <vector>

#include "jorv_artifact/artifact_runtime.hpp"

namespace Trelvik::Core::Orchestration {

// Writing settles the runtime first (resident backend state is copied back, logs are sorted), so it
// needs the runtime itself, not a const view; what the runtime computes afterwards is unchanged.
std::vector<std::uint8_t> writeSubstrateSnapshot(JorvArtifactRuntime& runtime);
// The same bytes in place of what `out` held, in its storage: a caller that writes snapshots over and
// over keeps one buffer instead of allocating a new one of the same size each time. With `lent`, the
// synapse graph's blob is left out and `lent` says where it belongs; with `lentFires`, the first
// lentFires->count records of the fire log likewise.
void writeSubstrateSnapshot(JorvArtifactRuntime& runtime, std::vector<std::uint8_t>& out,
                            Jorv::LentGraphBlob* lent = nullptr, Jorv::LentFireLog* lentFires = nullptr);
// Puts the live graph's blob into a snapshot written with `lent`, which gives the bytes of the snapshot
// without it. std::logic_error "JORV synapse graph changed under a snapshot that lends it" when the
// graph changed since the snapshot was written, nothing changed then.
void insertLentGraph(const JorvArtifactRuntime& runtime, std::vector<std::uint8_t>& bytes,
                     const Jorv::LentGraphBlob& lent);
// Puts the live fire log's first records into a snapshot written with `lentFires`, once its graph is in
// place. std::logic_error "JORV fire log changed under a snapshot that lends it" when they changed.
void insertLentFires(const JorvArtifactRuntime& runtime, std::vector<std::uint8_t>& bytes,
                     const Jorv::LentFireLog& lent);

// True when the snapshot was accepted and applied; false, with nothing changed, when it is malformed,
// belongs to another engine (names, counts, lineage flag, runtime identity, fingerprint, seed, or a
// synapse list that differs in source, target, delay or learning kind) or holds out-of-range ledger
// values. Jorv::IncompatibleCheckpoint for another engine version propagates, also with nothing changed.
bool readSubstrateSnapshot(JorvArtifactRuntime& runtime, std::span<const std::uint8_t> bytes);

}  // namespace Trelvik::Core::Orchestration
