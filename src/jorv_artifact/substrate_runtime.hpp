#pragma once
// SubstrateRuntime: a jorv engine behind IRuntime. Built from a JorvEngineDefinition on the window
// backend the definition asks for, it writes input messages as population or channel inputs, advances
// the artifact runtime (with its availability controllers) up to the horizon, reads membrane and
// spike-count outputs, and saves and restores itself as a substrate snapshot. Runtime time is model time.
//
// The runtime owns the artifact runtime and with it the backend. The clock moves only in advance; a
// restore rewinds the JORV runtime but not the clock. One thread.

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "jorv/cuda/device_runtime.hpp"
#include "jorv_artifact/artifact_runtime.hpp"
#include "jorv_artifact/jorv_engine_definition.hpp"
#include "jorv_artifact/substrate_journal.hpp"
#include "orchestration/runtime_interface.hpp"

namespace Trelvik::Core::Orchestration {

class SubstrateRuntime final : public Runtime::IRuntime {
public:
    // Chooses the backend, then lowers and builds the runtime; a refused CUDA request (std::runtime_error)
    // and every lowering error throw here. The definition is only read: its topology, the bulk of it,
    // is lowered where it lies and not kept.
    explicit SubstrateRuntime(const JorvEngineDefinition& definition);
    // The same with the CUDA device probed and driven through `device`, which must outlive the runtime.
    SubstrateRuntime(const JorvEngineDefinition& definition, Jorv::Cuda::DeviceRuntime& device);
    SubstrateRuntime(const SubstrateRuntime&) = delete;
    SubstrateRuntime& operator=(const SubstrateRuntime&) = delete;
    ~SubstrateRuntime() override;

    // std::invalid_argument "JORV artifact runtime cannot advance backwards" before the runtime's time
    // and "availability advance lies outside runtime horizon" beyond the horizon. An advance to the
    // runtime's time does nothing but count.
    void advance(std::int64_t runtimeTime) override;
    // std::invalid_argument "JORV input binding is unknown", "JORV input width differs from configured
    // modality channels", and, for an input that would land in a window the runtime has already run,
    // one that names the engine, the time and the window. The JORV runtime's input errors propagate.
    void writeInput(const std::string& input, std::span<const float> values,
                    std::int64_t runtimeTime) override;
    // std::out_of_range for an unknown output; std::invalid_argument "JORV output width differs from
    // population".
    void readOutput(const std::string& output, std::span<float> values) override;
    // The substrate snapshot. Writing it settles the artifact runtime (which this runtime owns)
    // without changing anything it computes later.
    std::vector<std::uint8_t> snapshot() const override;
    // Writes the snapshot once, in the checkpoint journal's base storage when no checkpoint holds it any
    // more, and then lets the journal go: a run asks this at its end, when the base, as large as the
    // snapshot, would only sit beside the run files being rendered. The next checkpoint writes a base.
    std::uint64_t snapshotSize() override;
    // std::invalid_argument "incompatible JORV substrate snapshot" when refused; nothing changes then.
    void restore(std::span<const std::uint8_t> bytes) override;
    // A JournalCheckpoint: as restorable as a snapshot, at a cost per item that does not grow with the run.
    std::unique_ptr<Runtime::RuntimeCheckpoint> checkpoint() override;
    // Takes a JournalCheckpoint or a SnapshotRuntimeCheckpoint; any other raises std::invalid_argument
    // "runtime checkpoint belongs to another backend". The clock stays as it is.
    void restoreCheckpoint(const Runtime::RuntimeCheckpoint& checkpoint) override;
    std::uint64_t capabilities() const override { return capabilities_; }
    const Runtime::RuntimeClock& clock() const override { return clock_; }

    // Changes made through this reference bypass the checkpoint journal: take a new checkpoint after them.
    // A checkpoint taken before a change to the graph made here may refuse to restore (std::logic_error).
    JorvArtifactRuntime& artifact() { return *runtime_; }
    const JorvArtifactRuntime& artifact() const { return *runtime_; }

private:
    void applyInput(const std::string& input, std::span<const float> values, std::int64_t time);
    void writeChannels(const InputBinding& binding, std::span<const float> values, std::int64_t time);
    void requireFiniteOutput(const std::string& output, std::span<const float> values) const;
    void record(JournalEntry entry);
    void rebase();
    void replay(const JournalCheckpoint& checkpoint);
    // Without learning and availability controllers nothing changes the graph while the engine runs,
    // so its bases leave the graph's blob out.
    bool graphFixed() const;
    // Puts the graph's blob into every base still alive that lends it, and with `fires` the fire log's
    // records too; the graph's before an advance of an engine whose graph is no longer fixed, both
    // before a restore.
    void takeBackLent(bool fires);

    std::string engine_;
    std::map<std::string, OutputBinding> outputs_;
    std::map<std::string, InputBinding> inputs_;
    std::uint64_t capabilities_ = 0;
    std::unique_ptr<JorvArtifactRuntime> runtime_;
    Runtime::RuntimeClock clock_;
    // The base the journal grows on; empty after a failure or a restore, until the next checkpoint.
    std::shared_ptr<JournalBase> journal_;
    // The bases written lending the graph or fires that may still be alive.
    std::vector<std::weak_ptr<BaseSnapshot>> lentBases_;
};

}  // namespace Trelvik::Core::Orchestration
