/*
 * Runs a spiking network by joining an engine, a window backend and the optional parts for
 * plasticity, oscillation, prediction, inputs and recording. The constructor builds the parts that
 * are configured and registers the runtime as the engine's window hooks. In a window,
 * prepareWindow sets each neuron's extra drive, the observe methods pass on events and samples,
 * and commitWindow turns the fires into weight changes, phase samples and records. Scheduled
 * deliveries feed a lineage that learning walks back from outcome fires, so it is pruned only
 * after learning has run. The gains are shared by the drive and the learning steps.
 */
#include "jorv/runtime/jorv_runtime.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include "jorv/base/jorv_errors.hpp"
#include "jorv/learning/plasticity_update_order.hpp"
#include "jorv/runtime/learning_modulator.hpp"

namespace Trelvik::Core::Jorv {

namespace {

// The sentinel becomes an absent cause, which the recorder accepts without looking it up; any
// other handle must already be known to it.
CauseRef causeRefOf(std::uint64_t handle) {
    return handle == kNoCauseHandle ? CauseRef{} : CauseRef{handle, true};
}

bool finiteAtLeast(double value, double minimum) {
    return std::isfinite(value) && value >= minimum;
}

void checkOutcomeOptions(const RuntimePlasticity& options, const SynapseGraph& graph) {
    if (options.outcomeNeurons.empty()) {
        throw InvalidPlasticity("outcome eligibility requires at least one outcome neuron");
    }
    for (const NodeId neuron : options.outcomeNeurons) {
        if (neuron >= graph.nodeCount()) {
            throw InvalidPlasticity("outcome eligibility neuron is outside the graph");
        }
    }
    const std::vector<EdgeId>& remap = options.outcomeEdgeRemap;
    if (remap.empty()) {
        return;
    }
    if (remap.size() != graph.synapseCount()) {
        throw InvalidPlasticity("outcome edge remap must cover the complete EdgeId domain");
    }
    for (EdgeId edge = 0; edge < remap.size(); ++edge) {
        // Entries of dead edges are not checked. For a live edge the range test comes first, so
        // isLive is asked only about ids inside the domain.
        if (graph.isLive(edge) && (remap[edge] >= remap.size() || !graph.isLive(remap[edge]))) {
            throw InvalidPlasticity("outcome edge remap names a non-live edge");
        }
    }
}

// Every multiple of `every` below the horizon, and every explicit time below it, ascending and once.
std::vector<ModelTime> sampleTimesBelow(const RecordSpec& spec, ModelTime horizon) {
    std::vector<ModelTime> times;
    if (spec.sampleEvery > 0) {
        for (ModelTime t = spec.sampleEvery; t < horizon; t += spec.sampleEvery) {
            times.push_back(t);
            // Stops before the step that would reach the horizon, so t cannot overflow when the
            // horizon is near the type's maximum. With an interval of 40 and a horizon of 100 the
            // times are 40 and 80: at 80 only 20 remain. Time 0 is not sampled.
            if (horizon - t <= spec.sampleEvery) {
                break;
            }
        }
    }
    for (const ModelTime t : spec.sampleTimes) {
        if (t < horizon) {
            times.push_back(t);
        }
    }
    // An explicit time may equal a multiple of the interval, and merging the two keeps it to one
    // sample event.
    std::sort(times.begin(), times.end());
    times.erase(std::unique(times.begin(), times.end()), times.end());
    return times;
}

// The distinct oscillators a neuron's bindings name, in binding order: the phases its fires report.
std::vector<std::uint32_t> boundOscillators(const std::vector<PhaseBinding>& bindings) {
    std::vector<std::uint32_t> ids;
    for (const PhaseBinding& binding : bindings) {
        if (std::find(ids.begin(), ids.end(), binding.oscillator) == ids.end()) {
            ids.push_back(binding.oscillator);
        }
    }
    return ids;
}

}  // namespace

// The backend is borrowed and must outlive the runtime, while the graph and the store move into
// the engine.
JorvRuntime::JorvRuntime(SynapseGraph graph, std::vector<Kernel::Neuron> neurons,
                         std::vector<Kernel::Firing> firings, std::uint64_t seed, ModelTime horizon,
                         IWindowBackend& backend, std::unique_ptr<IEventStore> store,
                         std::optional<RuntimePlasticity> plasticity,
                         std::optional<RuntimeOscillation> oscillation, std::optional<RecordSpec> record,
                         std::vector<InputChannel> channels, std::optional<RuntimePrediction> prediction,
                         std::uint64_t definitionHash, std::string identity)
    : seed_(seed),
      horizon_(horizon),
      definitionHash_(definitionHash),
      identity_(std::move(identity)),
      engine_(std::move(graph), std::move(neurons), std::move(firings), seed, horizon, std::move(store)),
      backend_(backend),
      plasticity_(std::move(plasticity)),
      oscillation_(std::move(oscillation)) {
    // Plasticity is built first because both buildPrediction and bindOscillatorPhases attach
    // themselves to traces_ when it exists.
    if (plasticity_) {
        buildPlasticity(*plasticity_);
    }
    if (record) {
        buildRecorder(std::move(*record));
    }
    if (!channels.empty()) {
        buildInputChannels(std::move(channels));
    }
    if (prediction) {
        buildPrediction(std::move(*prediction));
    }
    bindOscillatorPhases(true);
    // The engine was constructed before the phase and prediction bounds were known, so its
    // candidates are seeded again once both exist.
    if (bank_ || errors_) {
        reseedWithModulationBounds();
    }
    // Comes last, since the choice of hooks depends on which parts have been built.
    wireWindowHooks();
}

// Checks the options before building the parts that use them. A chemical maximum gain of at least
// 1 is also what keeps the clamp in scaleByChemicalGain valid, whose lower limit is 1.
void JorvRuntime::buildPlasticity(const RuntimePlasticity& options) {
    if (!finiteAtLeast(options.chemicalSensitivity, 0.0)) {
        throw InvalidPlasticity("chemical plasticity sensitivity must be finite and >= 0");
    }
    if (!finiteAtLeast(options.chemicalMaximumGain, 1.0)) {
        throw InvalidPlasticity("chemical plasticity maximum gain must be finite and >= 1");
    }
    // Checked here too, so a bad cap is refused before any window has written a weight.
    const double cap = options.homeostasis.cap;
    if (options.homeostasis.enabled && !(std::isfinite(cap) && cap > 0.0)) {
        throw InvalidPlasticity("homeostasis cap must be finite and > 0");
    }
    const SynapseGraph& graph = engine_.graph();
    traces_ = std::make_unique<PlasticityTraces>(graph.nodeCount(), options.traces, options.excitatory,
                                                 options.inhibitory);
    learning_ = std::make_unique<LearningControl>(graph.nodeCount(), graph.synapseCount());
    // Without outcome eligibility outcome_ stays null, and applyLearning then applies each
    // window's updates directly instead of holding them as candidates.
    if (options.outcomeEligibility == 0) {
        return;
    }
    checkOutcomeOptions(options, graph);
    outcome_ = std::make_unique<OutcomeEligibility>(options.outcomeTau, options.outcomeHorizon);
    outcomeNeuron_.assign(graph.nodeCount(), false);
    for (const NodeId neuron : options.outcomeNeurons) {
        outcomeNeuron_[neuron] = true;
    }
}

// The spec is moved into the recorder and read back from there. The observer sample events for the
// whole run are declared here, so a horizon that is long against the interval means many events up
// front.
void JorvRuntime::buildRecorder(RecordSpec spec) {
    recorder_ = std::make_unique<Recorder>(std::move(spec));
    recorder_->ensureReturnTraces(engine_.neuronCount());
    for (const ModelTime t : sampleTimesBelow(recorder_->spec(), horizon_)) {
        JorvEvent sample;
        sample.time = t;
        sample.kind = EventKind::kObserverSample;
        engine_.declareObserverEvent(sample);
    }
}

void JorvRuntime::buildInputChannels(std::vector<InputChannel> channels) {
    inputs_ = std::make_unique<InputChannelBank>();
    for (InputChannel& channel : channels) {
        // Targets are checked before the channel is moved into the bank.
        for (const NodeId target : channel.targets) {
            if (target >= engine_.neuronCount()) {
                throw InvalidModality("runtime input channel target is outside the graph");
            }
        }
        inputs_->add(std::move(channel));
    }
}

void JorvRuntime::buildPrediction(RuntimePrediction options) {
    const double sensitivity = options.plasticitySensitivity;
    if (!finiteAtLeast(sensitivity, 0.0)) {
        throw InvalidPrediction("prediction plasticity sensitivity must be finite and >= 0");
    }
    // Predictors are either left out altogether or given one slot per channel, and a slot may be
    // empty for a channel that has none.
    if (!options.predictors.empty() && options.predictors.size() != options.channels.size()) {
        throw InvalidPrediction("runtime prediction channel and predictor counts differ");
    }
    errors_ = std::make_unique<ErrorChannelSet>();
    for (std::size_t i = 0; i < options.channels.size(); ++i) {
        for (const NodeId target : options.channels[i].targets) {
            if (target >= engine_.neuronCount()) {
                throw InvalidPrediction("runtime prediction target is outside the graph");
            }
        }
        // The predictor is attached by the index that add returns, not by the loop counter, so the
        // pairing does not depend on how the set numbers its channels.
        const std::size_t index = errors_->add(std::move(options.channels[i]));
        if (!options.predictors.empty() && options.predictors[i]) {
            errors_->attachPredictor(index, std::move(*options.predictors[i]));
        }
    }
    // With a sensitivity of 0 the prediction errors still drive their target neurons in
    // prepareWindow, but no modulator is set on the traces.
    if (traces_ && sensitivity > 0.0) {
        traces_->setModulator(learningModulator(*errors_, sensitivity, options.plasticityMode));
    }
}

// With rebuild the bank is created from the options; without it the present bank and its state are
// kept, as for a runtime that was moved. In both cases the modulations are built again from *bank_
// and the traces get its address, because those tied to a bank at an old address would be stale.
void JorvRuntime::bindOscillatorPhases(bool rebuild) {
    phaseModulations_.clear();
    phaseBounds_.clear();
    if (!oscillation_) {
        return;
    }
    const std::uint64_t n = engine_.neuronCount();
    if (oscillation_->bindings.size() != n) {
        throw InvalidPhaseModulation("runtime phase bindings do not match the neuron count");
    }
    if (rebuild) {
        bank_.emplace(oscillation_->oscillators);
        if (!oscillation_->couplings.empty()) {
            bank_->setCouplings(oscillation_->couplings, oscillation_->couplingPeriod);
        }
    } else if (!bank_) {
        throw InvalidPhaseModulation("moved runtime lost its oscillator state");
    }
    phaseModulations_.reserve(n);
    phaseBounds_.reserve(n);
    for (NodeId neuron = 0; neuron < n; ++neuron) {
        const std::vector<PhaseBinding>& bindings = oscillation_->bindings[neuron];
        PhaseModulation modulation(*bank_);
        for (const PhaseBinding& binding : bindings) {
            modulation.addBinding(binding);
        }
        // The bound must be read before the modulation is moved away on the next line.
        phaseBounds_.push_back(modulation.amplitudeSum());
        phaseModulations_.push_back(std::move(modulation));
        if (rebuild && !bindings.empty()) {
            bank_->setNeuronOscillators(neuron, boundOscillators(bindings));
        }
    }
    if (traces_) {
        traces_->setOscillatorBank(&*bank_);
    }
}

// A neuron's bound is the sum of what oscillators and prediction can add: a phase bound of 0.3 and
// an error bound of 0.2 give 0.5. phaseBounds_ is empty without a bank, hence the test before
// indexing it.
void JorvRuntime::reseedWithModulationBounds() {
    const std::uint64_t n = engine_.neuronCount();
    std::vector<double> bounds(n, 0.0);
    for (NodeId neuron = 0; neuron < n; ++neuron) {
        double bound = bank_ ? phaseBounds_[neuron] : 0.0;
        if (errors_) {
            bound += errors_->bound(neuron);
        }
        bounds[neuron] = bound;
    }
    engine_.reseedCandidates(bounds);
}

// A hook is set only when some part needs it and is null otherwise. outcome_ is missing from the
// commit test because it is built only together with traces_, but it needs the observer hook,
// which fills the lineage. The choice reflects the parts present at the call, so it has to be made
// again when one of them changes.
void JorvRuntime::wireWindowHooks() {
    const bool prepare = bank_ || errors_;
    const bool commit = traces_ || bank_ || recorder_ || spikeObserver_ != nullptr;
    const bool observe = recorder_ || outcome_ || spikeObserver_ != nullptr;
    engine_.setPrepareHook(prepare ? this : nullptr);
    engine_.setCommitHook(commit ? this : nullptr);
    engine_.setObserverHook(observe ? this : nullptr);
}

void JorvRuntime::materializeResident() {
    backend_.materializeResident(engine_);
}

// Reads only the edges added since the last call: after 100 edges read and a count of 103, it
// reads edges 100 to 102. A count that shrank means another edge set, so reading starts over. The
// maximum never falls, which can only make commitWindow keep lineage longer than needed.
void JorvRuntime::trackLargestDelay() {
    const SynapseGraph& graph = engine_.graph();
    const std::uint64_t count = graph.synapseCount();
    if (count < delaysRead_) {
        delaysRead_ = 0;
    }
    for (EdgeId edge = delaysRead_; edge < count; ++edge) {
        largestDelay_ = std::max(largestDelay_, graph.synapse(edge).delay);
    }
    delaysRead_ = count;
}

void JorvRuntime::advance(ModelTime until) {
    engine_.advance(backend_, until);
    // The time moves on only when the engine returns, so a throw leaves it as it was. The window
    // count is then taken from the engine, because commitWindow counts only while the commit hook
    // is set.
    currentTime_ = until;
    committedWindows_ = engine_.windowCount();
}

std::optional<std::size_t> JorvRuntime::findPredictionChannel(std::string_view name) const {
    return errors_ ? errors_->find(name) : std::nullopt;
}

// ---- Inputs, interventions and readouts ----

void JorvRuntime::registerInputs(std::span<const std::uint64_t> handles) {
    if (recorder_) {
        recorder_->recordInputCauses(handles);
    }
}

void JorvRuntime::refuseInputBeforeNextWindow(ModelTime time) const {
    const std::optional<ModelTime> dMin = engine_.graph().dMin();
    // Rounds the current time up to a multiple of the smallest delay. With a delay of 100 and the
    // runtime at 250 the boundary is 300, so an input at 299 is refused and one at 300 accepted;
    // at exactly 200 it stays 200. If the graph gives no smallest delay, the current time is the
    // boundary.
    const ModelTime boundary =
        dMin ? (currentTime_ / *dMin + (currentTime_ % *dMin != 0 ? 1 : 0)) * *dMin : currentTime_;
    if (time < boundary) {
        throw LookaheadViolation("input at " + std::to_string(time) + " ns precedes the window boundary " +
                                 std::to_string(boundary) + " ns the runtime has advanced to");
    }
}

std::vector<std::uint64_t> JorvRuntime::injectChannelInput(std::string_view name, ModelTime time,
                                                           double value) {
    if (!inputs_) {
        throw InvalidModality("the runtime has no input channels");
    }
    refuseInputBeforeNextWindow(time);
    std::vector<std::uint64_t> handles = inputs_->inject(name, time, value, engine_);
    // The recorder must know these handles before the next advance, or it would refuse the first
    // spike or event that names one as its cause.
    registerInputs(handles);
    return handles;
}

std::vector<std::uint64_t> JorvRuntime::applyPopulationInput(std::span<const NodeId> targets, ModelTime time,
                                                             std::span<const float> values, ModelTime delay,
                                                             double gain) {
    if (targets.size() != values.size()) {
        throw InvalidModality("population input width differs from target width");
    }
    if (time < 0 || delay < 0 || !std::isfinite(gain)) {
        throw InvalidModality("population input has invalid timing or gain");
    }
    // The check uses the time before the delay is added, so a delay cannot carry a late input past
    // the boundary.
    refuseInputBeforeNextWindow(time);
    std::vector<std::uint64_t> handles;
    handles.reserve(targets.size());
    for (std::size_t i = 0; i < targets.size(); ++i) {
        if (targets[i] >= engine_.neuronCount() || !std::isfinite(values[i])) {
            throw InvalidModality("population input contains an invalid target or value");
        }
        JorvEvent event;
        event.time = checkedAddTime(time, delay);
        event.kind = EventKind::kSensoryInput;
        // Each position in the target list gets a source id of its own, so two inputs to the same
        // neuron at the same time still differ.
        event.source = kInputSourceBase + i;
        event.target = targets[i];
        event.value = static_cast<double>(values[i]) * gain;
        const std::uint64_t handle = engine_.insert(event);
        // Registered one at a time, so an event already in the engine has its cause recorded even
        // if a later target throws.
        registerInputs(std::span(&handle, 1));
        handles.push_back(handle);
    }
    return handles;
}

void JorvRuntime::setEdgeGroupGain(ModelTime time, std::string_view name, double gain) {
    if (time != currentTime_) {
        throw InvalidIntervention("edge group gain must change at the current model-time boundary");
    }
    // Brings the backend's resident state into the engine before the engine is changed; fireLog
    // and neuronStates do the same before they read.
    materializeResident();
    // Both graph errors are turned into InvalidIntervention, so a caller handles one type and
    // still gets the original message.
    try {
        engine_.setNamedEdgeGroupGain(name, gain);
    } catch (const InvalidSynapse& fault) {
        throw InvalidIntervention(fault.what());
    } catch (const SynapseRoutingViolation& fault) {
        throw InvalidIntervention(fault.what());
    }
}

const std::vector<FireRecord>& JorvRuntime::fireLog() {
    materializeResident();
    return engine_.fireLog();
}

// Not const, because the backend may first have to write into the engine. The span borrows the
// engine's states and is not a copy.
std::span<const Kernel::State> JorvRuntime::neuronStates() {
    materializeResident();
    return engine_.states();
}

// ---- Window hooks ----

void JorvRuntime::prepareWindow(ModelTime windowStart, ModelTime windowEnd, std::span<WindowWork> works,
                                const SynapseGraph&) {
    // The coupling is brought up to the window's start before any drive is formed, so every neuron
    // in the window is given its phase from the same bank state.
    if (bank_) {
        bank_->advanceCoupling(windowStart);
    }
    if (!bank_ && !errors_) {
        return;
    }
    const double oscillatorGain = gains_.gain(ModulationKind::kOscillator);
    const double predictionGain = gains_.gain(ModulationKind::kPrediction);
    for (WindowWork& work : works) {
        const NodeId neuron = work.neuron;
        if (bank_) {
            // This assignment replaces work.phase as a whole, so the prediction part has to be
            // added after it.
            work.phase = windowPhaseDrive(phaseModulations_[neuron], oscillatorGain, windowStart, windowEnd,
                                          phaseBounds_[neuron]);
        }
        if (errors_) {
            // Drive and bound are scaled by the same gain so that they stay in step: a drive of
            // 0.2 with a bound of 0.4 at gain 0.5 adds 0.1 and 0.2.
            work.phase.base += errors_->drive(neuron) * predictionGain;
            work.phase.bound += errors_->bound(neuron) * predictionGain;
        }
    }
}

void JorvRuntime::commitWindow(ModelTime windowStart, ModelTime windowEnd, std::span<const FireRecord> fires,
                               const SynapseGraph&) {
    // While plasticity is suppressed the window's fires are not entered in the traces either, so
    // they have no part in later updates. The engine's own graph is passed because the hook's
    // parameter is const.
    if (traces_ && !gains_.suppressed(ModulationKind::kPlasticity)) {
        applyLearning(windowEnd, fires, engine_.graph());
    }
    if (outcome_) {
        // No later walk starts before this window, and each of its lookups reaches back at most one delay.
        trackLargestDelay();
        // Must follow learning, which still walks the lineage for this window's fires. With a
        // largest delay of 20 and, say, a walk limit of 10, a window starting at 10000 gives a
        // cutoff of 9800. If the product or the difference overflows, nothing is pruned, which
        // costs memory but loses no credit.
        ModelTime reach = 0;
        ModelTime cutoff = 0;
        if (!__builtin_mul_overflow(largestDelay_, ModelTime{kLineageWalkLimit}, &reach) &&
            !__builtin_sub_overflow(windowStart, reach, &cutoff)) {
            lineage_.prune(cutoff);
        }
    }
    if (bank_) {
        for (const FireRecord& fire : fires) {
            firePhaseLog_.push(makeFirePhaseSample(*bank_, fire.neuron, fire.time));
        }
    }
    if (recorder_) {
        for (const FireRecord& fire : fires) {
            recorder_->recordSpike(fire.neuron, fire.time, causeRefOf(fire.cause), 0, oscillatorBank());
        }
    }
    if (spikeObserver_ != nullptr && !fires.empty()) {
        spikeObserver_->recordDelivered(*this, windowStart, windowEnd, fires);
    }
    ++committedWindows_;
}

// The fires are entered first so that they take part in the updates collected next. Chemical
// scaling comes before the updates are stored, so a candidate carries the gain of the window it
// arose in, not of the one that credits it.
void JorvRuntime::applyLearning(ModelTime windowEnd, std::span<const FireRecord> fires, SynapseGraph& graph) {
    for (const FireRecord& fire : fires) {
        traces_->recordSpike(fire.neuron, fire.time);
    }
    // Outcome eligibility keeps its candidates in time order, learning control applies in edge order.
    std::vector<PlasticityUpdate> updates =
        traces_->collectUpdates(graph, outcome_ ? UpdateOrder::timeEdgeSide : UpdateOrder::edgeTimeSide);
    scaleByChemicalGain(updates);
    if (outcome_) {
        // Credit is drawn before this window's updates join the candidates, so an outcome fire can
        // reward only those of earlier windows. Just the credited updates reach the weights; the
        // rest wait until they are credited or expire.
        const std::vector<PlasticityUpdate> credits = outcomeCredit(fires);
        outcome_->addCandidates(updates);
        outcome_->expire(windowEnd);
        learning_->apply(graph, credits, windowEnd);
    } else {
        learning_->apply(graph, updates, windowEnd);
    }
    // Runs after the weights have changed, so the cap also covers what this window wrote.
    traces_->applyHomeostasisCap(graph, plasticity_->homeostasis);
}

// With a sensitivity of 0.5, a clearance of 3 and a maximum gain of 2, the factor 2.5 is cut to 2;
// at a plasticity gain of 0.5 a delta of 0.2 then stays 0.2. A negative clearance cannot push the
// factor below 1.
void JorvRuntime::scaleByChemicalGain(std::vector<PlasticityUpdate>& updates) const {
    const double g = gains_.gain(ModulationKind::kPlasticity);
    const double s = plasticity_->chemicalSensitivity;
    const std::vector<Kernel::State>& states = engine_.states();
    for (PlasticityUpdate& update : updates) {
        double factor = 1.0;
        if (s > 0.0) {
            const double clearance = states[update.context.postsynaptic].clearance;
            factor = std::clamp(1.0 + s * clearance, 1.0, plasticity_->chemicalMaximumGain);
        }
        update.delta = factor * g * update.delta;
    }
}

bool JorvRuntime::isOutcomeNeuron(NodeId neuron) const {
    // The flags are empty when outcome eligibility is off, and the size test then answers false
    // for any neuron.
    return neuron < outcomeNeuron_.size() && outcomeNeuron_[neuron];
}

// Each outcome fire is credited separately and in fire order. It offers either the edges of all
// waiting candidates or just those on its own causal chain.
std::vector<PlasticityUpdate> JorvRuntime::outcomeCredit(std::span<const FireRecord> fires) {
    std::vector<PlasticityUpdate> credits;
    for (const FireRecord& fire : fires) {
        if (!isOutcomeNeuron(fire.neuron)) {
            continue;
        }
        std::vector<EdgeId> edges;
        if (plasticity_->attribution == OutcomeAttribution::allPending) {
            for (const PlasticityUpdate& candidate : outcome_->candidates()) {
                edges.push_back(candidate.edge);
            }
        } else {
            edges = lineageEdges(fire.cause);
        }
        std::vector<PlasticityUpdate> credited = outcome_->credit(fire.time, edges);
        credits.insert(credits.end(), credited.begin(), credited.end());
    }
    return credits;
}

// Follows parents from the fire's cause. If handle 12 came over edge 5 with parent 7, and 7 over
// edge 2 with no parent, the result is 5, 2. The walk also ends at a handle the lineage does not
// hold, keeping the edges found so far. Its limit must match the one commitWindow prunes by, or
// entries still in reach would be dropped.
std::vector<EdgeId> JorvRuntime::lineageEdges(std::uint64_t cause) const {
    std::vector<EdgeId> edges;
    const std::vector<EdgeId>* remap = plasticity_ ? &plasticity_->outcomeEdgeRemap : nullptr;
    std::uint64_t handle = cause;
    for (int lookups = 0; lookups < kLineageWalkLimit && handle != kNoCauseHandle; ++lookups) {
        const LineageCause* entry = lineage_.find(handle);
        if (entry == nullptr) {
            break;
        }
        const JorvEvent& event = entry->delivery;
        if (event.kind == EventKind::kSynapticDelivery) {
            // A configured remap replaces the edge id here, and at throws for an edge beyond its
            // domain.
            edges.push_back(remap != nullptr && !remap->empty() ? remap->at(event.edge) : event.edge);
        }
        handle = entry->parent;
    }
    return edges;
}

// commitResident serves the spike observer alone, so each other part that commitWindow works for
// must be absent.
bool JorvRuntime::supportsResidentCommit() const {
    return spikeObserver_ != nullptr && !traces_ && !bank_ && !recorder_ && !outcome_;
}

void JorvRuntime::commitResident(ModelTime windowStart, ModelTime windowEnd,
                                 std::span<const FireRecord> fires, std::span<const DeliveryCause> causes) {
    if (!supportsResidentCommit()) {
        throw std::logic_error("JORV resident commit has incompatible hooks");
    }
    // Causes go to the observer before the fires, so it already has them when a fire names one.
    for (const DeliveryCause& cause : causes) {
        spikeObserver_->recordCause(cause.event, cause.handle);
    }
    if (!fires.empty()) {
        spikeObserver_->recordDelivered(*this, windowStart, windowEnd, fires);
    }
    ++committedWindows_;
}

void JorvRuntime::observeEvents(std::span<const JorvEvent> events, std::uint64_t neuronCount) {
    if (recorder_) {
        recorder_->observeInputs(events, neuronCount);
    }
}

// The empty view is enough because the recorder takes a sample only at observer sample events. The
// cause must have been recorded earlier, or the recorder throws.
void JorvRuntime::observeScheduled(const JorvEvent& scheduled, std::uint64_t cause) {
    if (outcome_) {
        lineage_.record(scheduled, cause);
    }
    if (spikeObserver_ != nullptr) {
        spikeObserver_->recordCause(scheduled, cause);
    }
    if (recorder_) {
        recorder_->observe(scheduled, SampleView{}, causeRefOf(cause));
    }
}

void JorvRuntime::observeSample(const JorvEvent& sample, std::span<const Kernel::State> states,
                                const SynapseGraph& graph) {
    // Without pending times the pending column, if recorded, reads -1 for each neuron.
    observeSampleDetailed(sample, states, {}, graph);
}

void JorvRuntime::observeSampleDetailed(const JorvEvent& sample, std::span<const Kernel::State> states,
                                        std::span<const std::int64_t> pendingTimes,
                                        const SynapseGraph& graph) {
    if (!recorder_) {
        return;
    }
    // Builds one value per neuron, or an empty column when the feature is not recorded, so an
    // unwanted column costs nothing.
    const auto column = [&](std::uint8_t code, auto value) {
        std::vector<double> values;
        if (recorder_->hasFeature(code)) {
            values.reserve(states.size());
            for (std::size_t i = 0; i < states.size(); ++i) {
                values.push_back(value(i));
            }
        }
        return values;
    };
    const ModelTime t = sample.time;
    const std::vector<double> membrane =
        column(RecordFeature::kMembrane, [&](std::size_t i) { return states[i].membrane; });
    const std::vector<double> adaptation =
        column(RecordFeature::kAdaptation, [&](std::size_t i) { return states[i].adaptation; });
    const std::vector<double> refractory = column(RecordFeature::kRefractoryRemaining, [&](std::size_t i) {
        const std::int64_t until = states[i].refractory_until;
        // A neuron refractory until 150 has 30 left at time 120, and one whose period ended at 100
        // reports 0 instead of a negative rest.
        return until > t ? static_cast<double>(until - t) : 0.0;
    });
    const std::vector<double> pending = column(RecordFeature::kPendingCandidateTime, [&](std::size_t i) {
        return i < pendingTimes.size() ? static_cast<double>(pendingTimes[i]) : -1.0;
    });
    // The view only borrows the four columns, so they are named locals that live until observe
    // returns. A sample has no cause, hence the empty reference.
    SampleView view;
    view.membrane = membrane;
    view.adaptation = adaptation;
    view.refractoryRemaining = refractory;
    view.pendingCandidateTime = pending;
    view.bank = oscillatorBank();
    view.liveSynapses = graph.liveCount();
    view.neuronCount = states.size();
    recorder_->observe(sample, view, CauseRef{});
}

}  // namespace Trelvik::Core::Jorv
