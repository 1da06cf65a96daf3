#pragma once
// JorvRuntime: one running JORV network with everything the substrate offers around its window engine:
// learning (plasticity traces, learning control, outcome eligibility), oscillators and phase
// modulation, recording, input channels, prediction error channels and the "JORVV1" checkpoint. It is
// the window engine's prepare, commit and observer hook object, and wires only the hooks its features
// need.
//
// The runtime owns the window engine and every feature. The backend and the spike observer are
// borrowed: the caller keeps the backend alive for the runtime's whole life and the observer while it
// is set. The engine and the phase modulations hold pointers into the runtime, so it is neither copyable
// nor movable. The fire phase log only records and keeps the most recent kFirePhaseLogLimit samples; the
// delivery lineage keeps what outcome credit can still walk (DeliveryLineage). One thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "jorv/base/blob_reader.hpp"
#include "jorv/base/blob_writer.hpp"
#include "jorv/base/bounded_log.hpp"
#include "jorv/dynamics/error_channel_set.hpp"
#include "jorv/dynamics/modulation_gains.hpp"
#include "jorv/dynamics/oscillator_bank.hpp"
#include "jorv/dynamics/phase_modulation.hpp"
#include "jorv/engine/window_engine.hpp"
#include "jorv/engine/window_hooks.hpp"
#include "jorv/events/event_store.hpp"
#include "jorv/events/fire_record.hpp"
#include "jorv/events/input_channel.hpp"
#include "jorv/events/input_channel_bank.hpp"
#include "jorv/events/spike_observer.hpp"
#include "jorv/graph/causal_lineage_observer.hpp"
#include "jorv/graph/synapse_graph.hpp"
#include "jorv/kernel/kernel_records.hpp"
#include "jorv/kernel/window_backend.hpp"
#include "jorv/learning/learning_control.hpp"
#include "jorv/learning/outcome_eligibility.hpp"
#include "jorv/learning/plasticity_traces.hpp"
#include "jorv/recorder/record_spec.hpp"
#include "jorv/recorder/recorder.hpp"
#include "jorv/runtime/delivery_lineage.hpp"
#include "jorv/runtime/runtime_options.hpp"

namespace Trelvik::Core::Jorv {

class CheckpointRollback;

// Outcome credit follows a fire's cause chain through at most this many lineage lookups.
inline constexpr int kLineageWalkLimit = 256;
// The most recent fire phase samples the runtime keeps.
inline constexpr std::size_t kFirePhaseLogLimit = std::size_t{1} << 16;

class JorvRuntime final : public IWindowPrepare, public IWindowCommit, public IWindowObserver {
public:
    // Validates the options and builds the features in a fixed order; the first failing check throws
    // its feature's exception. `store` may be null (the window engine then makes its own).
    JorvRuntime(SynapseGraph graph, std::vector<Kernel::Neuron> neurons, std::vector<Kernel::Firing> firings,
                std::uint64_t seed, ModelTime horizon, IWindowBackend& backend,
                std::unique_ptr<IEventStore> store, std::optional<RuntimePlasticity> plasticity,
                std::optional<RuntimeOscillation> oscillation, std::optional<RecordSpec> record,
                std::vector<InputChannel> channels, std::optional<RuntimePrediction> prediction,
                std::uint64_t definitionHash, std::string identity);

    JorvRuntime(const JorvRuntime&) = delete;
    JorvRuntime& operator=(const JorvRuntime&) = delete;

    // Runs the window engine up to `until` and makes it the current time.
    void advance(ModelTime until);
    // Sets the engine's hooks to this runtime for exactly the roles its features (and the spike
    // observer) need; call again after setSpikeObserver.
    void wireWindowHooks();
    void setSpikeObserver(IJorvSpikeObserver* observer) { spikeObserver_ = observer; }
    IJorvSpikeObserver* spikeObserver() const { return spikeObserver_; }

    // Both input calls refuse, with LookaheadViolation, an input timed before the first window boundary
    // at or after the current time (ceil(current time / d_min) x d_min): the windows before it have
    // run, whether or not the event store holds events that would notice.
    //
    // One sensory event per target of the named channel. Throws InvalidModality "the runtime has no
    // input channels" without channels, and what the channel bank throws.
    std::vector<std::uint64_t> injectChannelInput(std::string_view name, ModelTime time, double value);
    // Sensory event i at time + delay on targets[i] with values[i] x gain. Validates element by element:
    // the events of elements before a faulty one stay queued.
    std::vector<std::uint64_t> applyPopulationInput(std::span<const NodeId> targets, ModelTime time,
                                                    std::span<const float> values, ModelTime delay,
                                                    double gain);
    // Only at the current time; graph faults become InvalidIntervention with the same message.
    void setEdgeGroupGain(ModelTime time, std::string_view name, double gain);

    // Both copy resident backend state back first.
    const std::vector<FireRecord>& fireLog();
    std::span<const Kernel::State> neuronStates();

    // The "JORVV1" container (copies resident backend state back first).
    Blob saveCheckpoint();
    // The same bytes appended to `bytes`; with `lent`, without the synapse graph's blob, and with
    // `lentFires`, without the fire log's first records, as WindowEngine::appendCheckpoint leaves them
    // out (the lengths around them count them).
    void appendCheckpoint(Blob& bytes, LentGraphBlob* lent = nullptr, LentFireLog* lentFires = nullptr);
    // Restores a container written by a runtime built with the same options. False (changing nothing)
    // for malformed or foreign data; throws IncompatibleCheckpoint for another engine version.
    bool loadCheckpoint(std::span<const std::uint8_t> bytes);

    ModelTime currentTime() const { return currentTime_; }
    ModelTime horizon() const { return horizon_; }
    std::uint64_t seed() const { return seed_; }
    std::uint64_t definitionHash() const { return definitionHash_; }
    const std::string& identity() const { return identity_; }
    std::uint64_t committedWindows() const { return committedWindows_; }

    WindowEngine& engine() { return engine_; }
    const WindowEngine& engine() const { return engine_; }
    // Null for an absent feature.
    LearningControl* learningControl() { return learning_.get(); }
    const LearningControl* learningControl() const { return learning_.get(); }
    const OutcomeEligibility* outcomeEligibility() const { return outcome_.get(); }
    const OscillatorBank* oscillatorBank() const { return bank_ ? &*bank_ : nullptr; }
    const Recorder* recorder() const { return recorder_.get(); }
    const InputChannelBank* inputChannels() const { return inputs_.get(); }
    ErrorChannelSet* errorChannels() { return errors_.get(); }
    const ErrorChannelSet* errorChannels() const { return errors_.get(); }
    // The index of the prediction channel of that name; none without prediction or such a channel.
    std::optional<std::size_t> findPredictionChannel(std::string_view name) const;

    // The kept samples, oldest first, and how many were dropped since construction or the last restore.
    std::span<const FirePhaseSample> firePhaseLog() const { return firePhaseLog_.entries(); }
    std::uint64_t droppedFirePhases() const { return firePhaseLog_.dropped(); }
    const DeliveryLineage& deliveryLineage() const { return lineage_; }
    // The largest delay any synapse of the graph has held.
    ModelTime largestDelay() const { return largestDelay_; }
    // The edges an outcome fire with this cause credits under causal-lineage attribution: the synaptic
    // deliveries of its cause chain (remapped), nearest first, within kLineageWalkLimit lookups.
    std::vector<EdgeId> lineageEdges(std::uint64_t cause) const;

    // Window hooks, called by the window engine during advance.
    void prepareWindow(ModelTime windowStart, ModelTime windowEnd, std::span<WindowWork> works,
                       const SynapseGraph& graph) override;
    void commitWindow(ModelTime windowStart, ModelTime windowEnd, std::span<const FireRecord> fires,
                      const SynapseGraph& graph) override;
    // True only with a spike observer and no traces, oscillators, recorder or outcome eligibility.
    bool supportsResidentCommit() const override;
    // Throws std::logic_error "JORV resident commit has incompatible hooks" unless supported.
    void commitResident(ModelTime windowStart, ModelTime windowEnd, std::span<const FireRecord> fires,
                        std::span<const DeliveryCause> causes) override;
    void observeEvents(std::span<const JorvEvent> events, std::uint64_t neuronCount) override;
    void observeScheduled(const JorvEvent& scheduled, std::uint64_t cause) override;
    void observeSample(const JorvEvent& sample, std::span<const Kernel::State> states,
                       const SynapseGraph& graph) override;
    void observeSampleDetailed(const JorvEvent& sample, std::span<const Kernel::State> states,
                               std::span<const std::int64_t> pendingTimes,
                               const SynapseGraph& graph) override;

private:
    void buildPlasticity(const RuntimePlasticity& options);
    void buildRecorder(RecordSpec spec);
    void buildInputChannels(std::vector<InputChannel> channels);
    void buildPrediction(RuntimePrediction options);
    void reseedWithModulationBounds();
    // Drops and rebuilds the phase modulations; `rebuild` also recreates the oscillator bank.
    void bindOscillatorPhases(bool rebuild);
    void materializeResident();
    // Brings largestDelay_ up to the graph's synapses; a graph with fewer synapses is read again whole.
    void trackLargestDelay();

    // The checkpoint container, field group by field group.
    struct StagedCheckpoint;
    void saveRecorderHead(Blob& bytes) const;
    void saveChannels(Blob& bytes) const;
    void saveRecorderColumns(Blob& bytes) const;
    bool stageCheckpoint(std::span<const std::uint8_t> bytes, StagedCheckpoint& staged) const;
    bool stageRecords(BlobCursor& cursor, StagedCheckpoint& staged) const;
    bool stageChannels(BlobCursor& cursor, StagedCheckpoint& staged) const;
    bool stageGains(BlobCursor& cursor, StagedCheckpoint& staged) const;
    bool stageColumns(BlobCursor& cursor, StagedCheckpoint& staged) const;
    bool stageOutcome(BlobCursor& cursor, StagedCheckpoint& staged) const;
    bool applyCheckpoint(StagedCheckpoint& staged);
    bool applyChannels(const StagedCheckpoint& staged, CheckpointRollback& rollback);
    bool applyReturnTraces(const StagedCheckpoint& staged, CheckpointRollback& rollback);

    void applyLearning(ModelTime windowEnd, std::span<const FireRecord> fires, SynapseGraph& graph);
    void scaleByChemicalGain(std::vector<PlasticityUpdate>& updates) const;
    std::vector<PlasticityUpdate> outcomeCredit(std::span<const FireRecord> fires);
    bool isOutcomeNeuron(NodeId neuron) const;
    // Registers input handles as causes without parent when the recorder keeps causes.
    void registerInputs(std::span<const std::uint64_t> handles);
    void refuseInputBeforeNextWindow(ModelTime time) const;

    std::uint64_t seed_;
    ModelTime horizon_;
    std::uint64_t definitionHash_;
    std::string identity_;
    ModelTime currentTime_ = 0;
    WindowEngine engine_;
    IWindowBackend& backend_;
    std::optional<RuntimePlasticity> plasticity_;
    std::unique_ptr<PlasticityTraces> traces_;
    std::unique_ptr<LearningControl> learning_;
    std::unique_ptr<OutcomeEligibility> outcome_;
    DeliveryLineage lineage_;
    ModelTime largestDelay_ = 0;
    std::uint64_t delaysRead_ = 0;  // synapses trackLargestDelay has read
    std::optional<RuntimeOscillation> oscillation_;
    std::optional<OscillatorBank> bank_;
    std::vector<PhaseModulation> phaseModulations_;
    std::vector<double> phaseBounds_;
    BoundedLog<FirePhaseSample> firePhaseLog_{kFirePhaseLogLimit};
    std::unique_ptr<Recorder> recorder_;
    std::unique_ptr<InputChannelBank> inputs_;
    std::unique_ptr<ErrorChannelSet> errors_;
    ModulationGains gains_;
    IJorvSpikeObserver* spikeObserver_ = nullptr;
    std::uint64_t committedWindows_ = 0;
    std::vector<bool> outcomeNeuron_;  // per neuron: whether its fires are outcomes
};

}  // namespace Trelvik::Core::Jorv
