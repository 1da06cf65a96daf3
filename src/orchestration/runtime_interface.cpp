/*
 * Default checkpointing for runtimes: checkpoint wraps the bytes of snapshot, and
 * restoreCheckpoint unwraps them for restore.
 */
#include "orchestration/runtime_interface.hpp"

#include <stdexcept>

namespace Trelvik::Core::Runtime {

std::unique_ptr<RuntimeCheckpoint> IRuntime::checkpoint() {
    auto saved = std::make_unique<SnapshotRuntimeCheckpoint>();
    saved->bytes = snapshot();
    return saved;
}

void IRuntime::restoreCheckpoint(const RuntimeCheckpoint& checkpoint) {
    // A mismatch yields null here, so a foreign checkpoint is refused before restore is called.
    const auto* saved = dynamic_cast<const SnapshotRuntimeCheckpoint*>(&checkpoint);
    if (saved == nullptr) {
        throw std::invalid_argument("runtime checkpoint belongs to another backend");
    }
    restore(saved->bytes);
}

}  // namespace Trelvik::Core::Runtime
