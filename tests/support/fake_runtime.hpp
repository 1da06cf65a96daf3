#pragma once
// A deterministic IRuntime for tests and benchmarks, with faults that can be switched on after it was
// handed to an engine (keep a raw pointer; the engine owns it).
//
// Its state is the clock, the number of inputs written, the running sum of every value written, the
// last values and time written to each input, and `ballastBytes` of opaque state that every advance
// touches (so checkpoints cost what a runtime of that size costs). Every output reads as
// value[i] = clock time + input sum + i. snapshot/restore round-trip the whole state.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "orchestration/id.hpp"
#include "orchestration/runtime_engine_factory.hpp"
#include "orchestration/runtime_interface.hpp"
#include "orchestration/runtime_mapping.hpp"

namespace Trelvik::Core::Orchestration::Testing {

class FakeRuntime final : public Runtime::IRuntime {
public:
    struct Faults {
        // advance to exactly this runtime time raises std::runtime_error "fake runtime advance failed".
        std::optional<std::int64_t> failAdvanceAt;
        // readOutput of this output name raises std::runtime_error "fake runtime output failed".
        std::string failOutput;
        // checkpoint() returns nothing.
        bool emptyCheckpoint = false;
        // The next n restores raise std::invalid_argument "fake runtime restore failed", changing nothing.
        std::uint64_t failRestores = 0;
    };

    struct LastInput {
        std::vector<float> values;
        std::int64_t runtimeTime = 0;

        friend bool operator==(const LastInput&, const LastInput&) = default;
    };

    explicit FakeRuntime(std::size_t ballastBytes = 0);

    // A time below the current one raises std::invalid_argument "fake runtime cannot advance backwards".
    void advance(std::int64_t runtimeTime) override;
    void writeInput(const std::string& input, std::span<const float> values,
                    std::int64_t runtimeTime) override;
    void readOutput(const std::string& output, std::span<float> values) override;
    std::vector<std::uint8_t> snapshot() const override;
    // Bytes that are not a snapshot of a fake runtime raise std::invalid_argument
    // "fake runtime snapshot rejected".
    void restore(std::span<const std::uint8_t> bytes) override;
    std::unique_ptr<Runtime::RuntimeCheckpoint> checkpoint() override;
    std::uint64_t capabilities() const override { return 0; }
    const Runtime::RuntimeClock& clock() const override { return clock_; }

    Faults& faults() noexcept { return faults_; }
    std::uint64_t writes() const noexcept { return writes_; }
    float inputSum() const noexcept { return inputSum_; }
    const std::map<std::string, LastInput>& lastInputs() const noexcept { return lastInputs_; }
    // Observation only, not state: the size of every byte span restore was given, in call order.
    const std::vector<std::size_t>& restoreSizes() const noexcept { return restoreSizes_; }

private:
    Runtime::RuntimeClock clock_;
    std::uint64_t writes_ = 0;
    float inputSum_ = 0.0f;
    std::map<std::string, LastInput> lastInputs_;
    std::vector<std::uint8_t> ballast_;

    Faults faults_;
    std::vector<std::size_t> restoreSizes_;
};

// Evidence for the one capability "execute" that fake runtime factories vouch for.
std::map<std::string, ProbeEvidence> fakeRuntimeEvidence();

// A RuntimeEngineFactory of `kind` (identity "fake-runtime-v1") whose maker builds a FakeRuntime with
// the given ballast for every engine that has a mapping.
std::shared_ptr<RuntimeEngineFactory> makeFakeRuntimeFactory(
    EngineKind kind, std::map<Id<EngineTag>, RuntimeMapping> mappings, std::size_t ballastBytes = 0,
    std::string replayIdentity = std::string(kDefaultRuntimeReplayIdentity));

}  // namespace Trelvik::Core::Orchestration::Testing
