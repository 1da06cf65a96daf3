#include "jorv_artifact/substrate_runtime.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "jorv/base/jorv_errors.hpp"
#include "jorv/cuda/built_in_device_runtime.hpp"
#include "jorv_artifact/substrate_snapshot.hpp"
#include "jorv_artifact/window_backend_choice.hpp"

namespace Trelvik::Core::Orchestration {
namespace {

// The window of `d_min` ns that an input at `time` falls into, for the message of a refused input.
std::string windowText(const Jorv::JorvRuntime& runtime, std::int64_t time) {
    const std::optional<Jorv::ModelTime> dMin = runtime.engine().graph().dMin();
    if (!dMin || time < 0) {
        return "";
    }
    const std::int64_t start = time / *dMin * *dMin;
    return ", inside the window [" + std::to_string(start) + ", " + std::to_string(start + *dMin) +
           ") ns the runtime has already advanced through";
}

// A base is written from its first byte, so the bytes of the last one are worth nothing. Growing the
// buffer while writing would copy the part already written into a new one, holding the old beside
// it: a long run's base, the largest thing it keeps, would be held twice for that moment. A buffer
// without a quarter of its last size to spare is let go first and the larger one taken after.
void makeRoomForBase(std::vector<std::uint8_t>& bytes) {
    const std::size_t wanted = bytes.size() + bytes.size() / 4;
    if (bytes.capacity() >= wanted) {
        bytes.clear();
        return;
    }
    std::vector<std::uint8_t>().swap(bytes);
    bytes.reserve(wanted);
}

// How many of the sorted fires lie before `time`.
std::size_t firesBefore(const std::vector<Jorv::FireRecord>& fires, Jorv::ModelTime time) {
    const auto end = std::partition_point(fires.begin(), fires.end(),
                                          [time](const Jorv::FireRecord& fire) { return fire.time < time; });
    return static_cast<std::size_t>(end - fires.begin());
}

}  // namespace

SubstrateRuntime::SubstrateRuntime(const JorvEngineDefinition& definition)
    : SubstrateRuntime(definition, Jorv::Cuda::builtInDeviceRuntime()) {}

// The backend is chosen first, so a refused CUDA request fails before any lowering.
SubstrateRuntime::SubstrateRuntime(const JorvEngineDefinition& definition, Jorv::Cuda::DeviceRuntime& device)
    : engine_(definition.engine),
      outputs_(definition.outputs),
      inputs_(definition.inputs),
      capabilities_(definition.capabilities),
      runtime_(buildArtifactRuntime(definition.topology, definition.seed, definition.horizonNs,
                                    SweepOverrides{},
                                    makeWindowBackend(definition.backend, definition.cpuFallback, device))) {}

SubstrateRuntime::~SubstrateRuntime() = default;

void SubstrateRuntime::advance(std::int64_t runtimeTime) {
    const std::int64_t now = runtime_->runtime->currentTime();
    if (runtimeTime < now) {
        throw std::invalid_argument("JORV artifact runtime cannot advance backwards");
    }
    if (runtimeTime > now) {
        if (!lentBases_.empty() && !graphFixed()) {
            takeBackLent(false);
        }
        try {
            runtime_->advance(runtimeTime);
        } catch (...) {
            journal_.reset();
            throw;
        }
        record({.advance = true, .time = runtimeTime, .input = {}, .values = {}});
    }
    clock_.modelTime = runtimeTime;
    clock_.advanceCount += 1;
}

void SubstrateRuntime::writeInput(const std::string& input, std::span<const float> values,
                                  std::int64_t runtimeTime) {
    try {
        applyInput(input, values, runtimeTime);
    } catch (...) {
        journal_.reset();
        throw;
    }
    record({.advance = false, .time = runtimeTime, .input = input, .values = {values.begin(), values.end()}});
}

void SubstrateRuntime::applyInput(const std::string& input, std::span<const float> values,
                                  std::int64_t runtimeTime) {
    const auto found = inputs_.find(input);
    if (found == inputs_.end()) {
        throw std::invalid_argument("JORV input binding is unknown");
    }
    const InputBinding& binding = found->second;
    try {
        if (!binding.nodes.empty()) {
            runtime_->runtime->applyPopulationInput(binding.nodes, runtimeTime, values, binding.delayNs,
                                                    binding.gain);
        } else {
            writeChannels(binding, values, runtimeTime);
        }
    } catch (const Jorv::LookaheadViolation&) {
        // The event store refuses an event behind its cursor as an internal fault; for an input it is
        // the caller's: the input came too late.
        throw std::invalid_argument("JORV engine '" + engine_ + "' refuses input '" + input + "' at " +
                                    std::to_string(runtimeTime) + " ns" +
                                    windowText(*runtime_->runtime, runtimeTime));
    }
}

// A membrane finite in binary64 can still overflow the port's float32; an engine never publishes that.
void SubstrateRuntime::requireFiniteOutput(const std::string& output, std::span<const float> values) const {
    for (const float value : values) {
        if (!std::isfinite(value)) {
            throw std::invalid_argument("JORV engine '" + engine_ + "' output '" + output +
                                        "' is not finite at model time " +
                                        std::to_string(runtime_->runtime->currentTime()) + " ns");
        }
    }
}

void SubstrateRuntime::writeChannels(const InputBinding& binding, std::span<const float> values,
                                     std::int64_t time) {
    if (values.size() != binding.channels.size()) {
        throw std::invalid_argument("JORV input width differs from configured modality channels");
    }
    for (std::size_t i = 0; i < values.size(); ++i) {
        runtime_->runtime->injectChannelInput(binding.channels[i], time, static_cast<double>(values[i]));
    }
}

void SubstrateRuntime::readOutput(const std::string& output, std::span<float> values) {
    const OutputBinding& binding = outputs_.at(output);
    if (values.size() != binding.nodes.size()) {
        throw std::invalid_argument("JORV output width differs from population");
    }
    if (binding.readout == OutputReadout::Membrane) {
        runtime_->readCompactMembrane(binding.nodes, values);
        requireFiniteOutput(output, values);
        return;
    }
    std::vector<std::uint64_t> counts(binding.nodes.size());
    runtime_->readSpikeCounts(binding.nodes, counts);
    for (std::size_t i = 0; i < counts.size(); ++i) {
        values[i] = static_cast<float>(counts[i]);
    }
}

std::vector<std::uint8_t> SubstrateRuntime::snapshot() const {
    // The artifact runtime is owned state reached through the pointer: settling it for the snapshot
    // changes no result of this runtime, so the snapshot stays a const operation.
    return writeSubstrateSnapshot(*runtime_);
}

void SubstrateRuntime::restore(std::span<const std::uint8_t> bytes) {
    takeBackLent(true);
    if (!readSubstrateSnapshot(*runtime_, bytes)) {
        throw std::invalid_argument("incompatible JORV substrate snapshot");
    }
    journal_.reset();
}

void SubstrateRuntime::record(JournalEntry entry) {
    if (!journal_) {
        return;
    }
    journal_->entries.push_back(std::move(entry));
}

std::unique_ptr<Runtime::RuntimeCheckpoint> SubstrateRuntime::checkpoint() {
    // A new base after max(kMinimumEntries, snapshot size / kBaseBytesPerEntry) entries: writing bases
    // costs a fixed share of each item however large the logs grow, and an abort replays at most that
    // many entries. The journal, which holds each input's values, then stays under 3% of the base.
    constexpr std::size_t kBaseBytesPerEntry = 16384;
    constexpr std::size_t kMinimumEntries = 8;
    if (!journal_ || journal_->entries.size() >=
                         std::max(kMinimumEntries, journal_->snapshot->size() / kBaseBytesPerEntry)) {
        rebase();
    }
    return std::make_unique<JournalCheckpoint>(journal_, journal_->entries.size());
}

std::uint64_t SubstrateRuntime::snapshotSize() {
    rebase();
    const std::uint64_t size = journal_->snapshot->size();
    journal_.reset();
    return size;
}

void SubstrateRuntime::rebase() {
    // A base no checkpoint holds any more lends its storage to the next one: a new buffer each time
    // would leave the allocator a hole of the old one's size that the larger next base cannot use.
    std::shared_ptr<BaseSnapshot> base;
    if (journal_ && journal_.use_count() == 1 && journal_->snapshot.use_count() == 1) {
        base = std::move(journal_->snapshot);
    } else {
        base = std::make_shared<BaseSnapshot>();
    }
    journal_.reset();
    base->lent.reset();
    base->lentFires.reset();
    makeRoomForBase(base->bytes);
    // Fires before the current time stay where they are: every later window starts at or after it.
    Jorv::LentFireLog lentFires{
        .count = firesBefore(runtime_->runtime->fireLog(), runtime_->runtime->currentTime())};
    if (graphFixed()) {
        Jorv::LentGraphBlob lent;
        writeSubstrateSnapshot(*runtime_, base->bytes, &lent, &lentFires);
        base->lent = lent;
    } else {
        writeSubstrateSnapshot(*runtime_, base->bytes, nullptr, &lentFires);
    }
    base->lentFires = lentFires;
    std::erase_if(lentBases_, [&base](const std::weak_ptr<BaseSnapshot>& held) {
        return held.expired() || held.lock() == base;
    });
    lentBases_.push_back(base);
    journal_ = std::make_shared<JournalBase>();
    journal_->snapshot = std::move(base);
}

bool SubstrateRuntime::graphFixed() const {
    return runtime_->availability.empty() && runtime_->runtime->learningControl() == nullptr;
}

// The graph goes in first: the fires lie before it, and its offset counts the bytes without them.
void SubstrateRuntime::takeBackLent(bool fires) {
    for (const std::weak_ptr<BaseSnapshot>& held : lentBases_) {
        const std::shared_ptr<BaseSnapshot> base = held.lock();
        if (base && base->lent) {
            insertLentGraph(*runtime_, base->bytes, *base->lent);
            base->lent.reset();
        }
        if (base && fires && base->lentFires) {
            insertLentFires(*runtime_, base->bytes, *base->lentFires);
            base->lentFires.reset();
        }
    }
    std::erase_if(lentBases_, [](const std::weak_ptr<BaseSnapshot>& held) {
        const std::shared_ptr<BaseSnapshot> base = held.lock();
        return !base || (!base->lent && !base->lentFires);
    });
}

void SubstrateRuntime::restoreCheckpoint(const Runtime::RuntimeCheckpoint& checkpoint) {
    if (const auto* journal = dynamic_cast<const JournalCheckpoint*>(&checkpoint)) {
        replay(*journal);
        return;
    }
    Runtime::IRuntime::restoreCheckpoint(checkpoint);
}

// The base is restored and the journal's entries up to the checkpoint run again; the entries were
// accepted once, so they run the same way now. The journal then grows on a base of its own, leaving
// the checkpoint's untouched for every other checkpoint taken on it.
void SubstrateRuntime::replay(const JournalCheckpoint& checkpoint) {
    const JournalBase& base = checkpoint.base();
    // Before the bytes are read: putting lent parts in moves them.
    takeBackLent(true);
    restore(base.snapshot->bytes);
    auto resumed = std::make_shared<JournalBase>();
    resumed->snapshot = base.snapshot;
    for (std::size_t i = 0; i < checkpoint.length(); ++i) {
        const JournalEntry& entry = base.entries[i];
        if (entry.advance) {
            runtime_->advance(entry.time);
        } else {
            applyInput(entry.input, entry.values, entry.time);
        }
        resumed->entries.push_back(entry);
    }
    journal_ = std::move(resumed);
}

}  // namespace Trelvik::Core::Orchestration
