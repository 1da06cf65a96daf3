#pragma once
// A runtime with its own clock: it advances to a runtime time, takes named float inputs, yields named
// float outputs, and saves and restores its whole state as bytes. RuntimeEngine drives one as an engine
// and makes each work item a transaction through checkpoint/restoreCheckpoint.
//
// The default checkpoint is a full snapshot; a runtime that can checkpoint more cheaply overrides both
// checkpoint operations together.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "runtime/runtime_checkpoint.hpp"

namespace Trelvik::Core::Runtime {

struct RuntimeClock {
    std::int64_t modelTime = 0;  // the runtime's current time on its own clock, in nanoseconds
    std::uint64_t advanceCount = 0;

    friend bool operator==(const RuntimeClock&, const RuntimeClock&) = default;
};

class IRuntime {
public:
    virtual ~IRuntime() = default;
    virtual void advance(std::int64_t runtimeTime) = 0;
    virtual void writeInput(const std::string& input, std::span<const float> values,
                            std::int64_t runtimeTime) = 0;
    // `values` has exactly the output's width.
    virtual void readOutput(const std::string& output, std::span<float> values) = 0;
    virtual std::vector<std::uint8_t> snapshot() const = 0;
    // snapshot().size(); a runtime that can tell it without a copy of its own beside the snapshot's
    // overrides it.
    virtual std::uint64_t snapshotSize() { return snapshot().size(); }
    // Throws on bytes it cannot accept.
    virtual void restore(std::span<const std::uint8_t> bytes) = 0;
    // A SnapshotRuntimeCheckpoint of snapshot().
    virtual std::unique_ptr<RuntimeCheckpoint> checkpoint();
    // Accepts only a SnapshotRuntimeCheckpoint; any other raises std::invalid_argument.
    virtual void restoreCheckpoint(const RuntimeCheckpoint& checkpoint);
    // Bit c stands for capability code c of the runtime capability table.
    virtual std::uint64_t capabilities() const = 0;
    virtual const RuntimeClock& clock() const = 0;
};

}  // namespace Trelvik::Core::Runtime
