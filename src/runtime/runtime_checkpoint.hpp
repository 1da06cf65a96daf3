#pragma once
// A runtime's saved state for one transaction. Each runtime backend may derive its own kind; the default
// one holds a full snapshot of the runtime. Owned by whoever took it (uniquely).

#include <cstdint>
#include <vector>

namespace Trelvik::Core::Runtime {

class RuntimeCheckpoint {
public:
    virtual ~RuntimeCheckpoint() = default;
};

class SnapshotRuntimeCheckpoint : public RuntimeCheckpoint {
public:
    std::vector<std::uint8_t> bytes;
};

}  // namespace Trelvik::Core::Runtime
