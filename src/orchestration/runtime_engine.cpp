/*
 * Runs work items against a runtime as transactions that are first prepared, then settled.
 * processWork takes a checkpoint, copies an incoming payload into the runtime, advances it and
 * seals the outputs; the result stays provisional until commit or abort arrives with the same
 * transition id. commit retires the consumed payload and keeps the execution record, while abort
 * takes the same rollback path as a failure inside processWork. preparing_ marks the open
 * transaction: it blocks further work, snapshots and restores, and without it commit and abort do
 * nothing.
 */
#include "orchestration/runtime_engine.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "orchestration/runtime_engine_snapshot.hpp"
#include "orchestration/runtime_time_mapping.hpp"
#include "orchestration/tensor_store.hpp"

namespace Trelvik::Core::Orchestration {
namespace {

// A validated spec guarantees a non-empty shape without zero extents whose product fits.
std::uint64_t elementCount(const std::vector<std::uint64_t>& shape) {
    // Starts at 1, the neutral factor: shape {2, 3} gives 1 * 2 * 3 = 6.
    std::uint64_t count = 1;
    for (const std::uint64_t extent : shape) {
        count *= extent;
    }
    return count;
}

// Direction is part of the match, so an input and an output may share an id. A miss throws, so a
// returned index is valid for spec.ports.
std::size_t findPort(const EngineSpec& spec, const std::string& id, PortDirection direction) {
    for (std::size_t i = 0; i < spec.ports.size(); ++i) {
        if (spec.ports[i].id == id && spec.ports[i].direction == direction) {
            return i;
        }
    }
    throw std::invalid_argument("runtime mapping references missing port '" + id + "'");
}

}  // namespace

// The body reads the members because the parameters have been moved from. provenance_ can use
// spec_ since spec_ is declared, and therefore initialised, earlier.
RuntimeEngine::RuntimeEngine(EngineSpec spec, EngineDescriptor descriptor, RuntimeMapping mapping,
                             std::unique_ptr<Runtime::IRuntime> runtime, TensorStore* store,
                             std::string replayIdentity)
    : spec_(std::move(spec)),
      descriptor_(std::move(descriptor)),
      mapping_(std::move(mapping)),
      runtime_(std::move(runtime)),
      store_(store),
      replayIdentity_(std::move(replayIdentity)),
      provenance_("engine:" + spec_.id + ":" + spec_.configHash) {
    if (!runtime_) {
        throw std::invalid_argument("runtime engine has no runtime");
    }
    // The bindings keep addresses of keys and values inside mapping_, so mapping_ must not change
    // after construction.
    for (const auto& [port, runtimeInput] : mapping_.inputs) {
        const std::size_t index = findPort(spec_, port, PortDirection::Input);
        inputs_.push_back({&port, &runtimeInput, index, elementCount(spec_.ports[index].shape)});
    }
    for (const RegionBinding& binding : mapping_.outputs) {
        const std::size_t index = findPort(spec_, binding.port, PortDirection::Output);
        const PortSpec& port = spec_.ports[index];
        TensorDescriptor descriptor{port.schema, port.shape, port.dtype, 0, TensorPlacement::Host, 0, 0};
        outputs_.push_back({&binding, index, elementCount(port.shape), std::move(descriptor)});
    }
}

RuntimeEngine::~RuntimeEngine() = default;

// Epoch 0 is refused; it is the value epoch_ has before any start. Starting again after stop is
// allowed, and statistics and execution records carry on.
void RuntimeEngine::start(std::uint64_t epoch) {
    if (epoch == 0 || started_) {
        throw std::logic_error("invalid runtime engine start");
    }
    epoch_ = epoch;
    started_ = true;
}

// With preparing_ cleared, a late commit or abort for the dropped transition does nothing.
void RuntimeEngine::stop() noexcept {
    retirePrepared();
    // The message of a transition that never commits is not handled by anyone after this.
    retireConsumed();
    pendingRecord_.reset();
    started_ = false;
    preparing_ = false;
    checkpoint_.reset();
}

WorkResult RuntimeEngine::processWork(const WorkItem& item) {
    if (!started_ || item.engineEpoch != epoch_ || preparing_) {
        throw std::logic_error("runtime engine is stopped, stale or already preparing work");
    }
    // Taken before any member changes, so a checkpoint that throws or comes back empty leaves the
    // engine ready for another item.
    std::unique_ptr<Runtime::RuntimeCheckpoint> checkpoint = runtime_->checkpoint();
    if (!checkpoint) {
        throw std::logic_error("runtime returned an empty transactional checkpoint");
    }
    checkpoint_ = std::move(checkpoint);
    savedStatistics_ = statistics_;
    preparedTransitionId_ = item.transitionId;
    preparing_ = true;

    WorkResult result;
    try {
        beginRecord(item);
        result.publications.reserve(outputs_.size());
        const std::int64_t runtimeTime = mapModelTime(mapping_.timeMapping, item.modelTime);
        if (item.message) {
            consumeMessage(*item.message, runtimeTime);
        }
        // The input is written before the advance and the outputs are read after it, so they can
        // reflect this item's message.
        runtime_->advance(runtimeTime);
        statistics_.lastModelTime = item.modelTime;
        ++statistics_.executions;
        for (const OutputBinding& output : outputs_) {
            publishOutput(output, result);
        }
    } catch (...) {
        rollBack();
        throw;
    }
    return result;
}

void RuntimeEngine::beginRecord(const WorkItem& item) {
    ExecutionRecord& record = pendingRecord_.emplace();
    record.transitionId = item.transitionId;
    record.modelTime = item.modelTime;
    if (item.message) {
        record.consumedMessage = item.message->id;
        record.consumedPayloadDigest = item.message->payload.digest;
    }
    // Reserved now so that nothing allocates once a payload is sealed, and commit cannot fail.
    record.producedPayloadDigests.reserve(outputs_.size());
    preparedPayloads_.reserve(outputs_.size());
    // Makes room for the push_back in commit, which is noexcept: capacity 0 becomes 16, a full 16
    // becomes 32. Doubling keeps reallocations rare as records pile up.
    if (executionRecords_.size() == executionRecords_.capacity()) {
        executionRecords_.reserve(std::max<std::size_t>(16, 2 * executionRecords_.capacity()));
    }
}

void RuntimeEngine::consumeMessage(const BusMessage& message, std::int64_t runtimeTime) {
    const InputBinding* input = nullptr;
    for (const InputBinding& candidate : inputs_) {
        if (*candidate.port == message.destinationPort) {
            input = &candidate;
            break;
        }
    }
    if (input == nullptr) {
        throw std::invalid_argument("message targets unmapped runtime input");
    }
    if (spec_.ports[input->portIndex].dtype != DType::Float32) {
        throw std::invalid_argument("runtime-neutral input requires Float32");
    }
    {
        // The inner block ends the read before the runtime is called; by then values_ holds its
        // own copy.
        const PayloadView view = store_->readPayload(message.payload, TensorLocation{}, 0, false);
        const std::span<const std::uint8_t> bytes = view.bytes();
        // The copy below relies on this equality: 6 elements need exactly 24 bytes. The empty span
        // of a zero-copy device read fails here too.
        if (bytes.size() != input->elements * sizeof(float)) {
            throw std::invalid_argument("runtime input byte count mismatch");
        }
        values_.resize(input->elements);
        std::memcpy(values_.data(), bytes.data(), bytes.size());
    }
    runtime_->writeInput(*input->runtimeInput, values_, runtimeTime);
    // Noted only once the runtime has accepted the input. commit and stop retire the payload noted
    // here, while a rollback merely forgets it.
    consumedPayload_ = message.payload;
    ++statistics_.inputs;
}

void RuntimeEngine::publishOutput(const OutputBinding& output, WorkResult& result) {
    if (spec_.ports[output.portIndex].dtype != DType::Float32) {
        throw std::invalid_argument("runtime-neutral output requires Float32");
    }
    // The buffer is shared with inputs and other outputs, so it is resized and zeroed for this
    // port; an element the runtime leaves unwritten is published as 0, not as an old value.
    values_.assign(output.elements, 0.0f);
    runtime_->readOutput(output.binding->runtimeOutput, values_);

    TensorLease lease = store_->allocate(output.descriptor, epoch_);
    const std::span<std::uint8_t> bytes = lease.mutableBytes();
    std::memcpy(bytes.data(), values_.data(), values_.size() * sizeof(float));
    PayloadHandle handle = lease.seal();
    // Listed before the publication is built, so that if a later step throws, rollBack can still
    // retire this payload.
    preparedPayloads_.push_back(handle);
    pendingRecord_->producedPayloadDigests.push_back(handle.digest);
    result.publications.push_back(Publication{output.binding->connection, std::nullopt, provenance_,
                                              replayIdentity_, std::move(handle)});
    ++statistics_.outputs;
}

// A repeated commit or one with another transition's id returns without effect.
void RuntimeEngine::commit(std::uint64_t transitionId) noexcept {
    if (!preparing_ || transitionId != preparedTransitionId_) {
        return;
    }
    // The published messages carry the produced payloads from now on.
    preparedPayloads_.clear();
    retireConsumed();
    executionRecords_.push_back(std::move(*pendingRecord_));  // capacity reserved while preparing
    pendingRecord_.reset();
    preparing_ = false;
    checkpoint_.reset();
}

void RuntimeEngine::abort(std::uint64_t transitionId) {
    if (!preparing_ || transitionId != preparedTransitionId_) {
        return;
    }
    rollBack();
}

// The consumed message stays readable: a transition put back is run again with the same message.
void RuntimeEngine::rollBack() {
    retirePrepared();
    pendingRecord_.reset();
    consumedPayload_.reset();
    // Moved out of the member so that the engine's own state is settled before restoreCheckpoint,
    // which may throw. Even then preparing_ is false and the engine is not stuck in the
    // transaction.
    const std::unique_ptr<Runtime::RuntimeCheckpoint> checkpoint = std::move(checkpoint_);
    statistics_ = savedStatistics_;
    preparing_ = false;
    preparedTransitionId_ = 0;
    runtime_->restoreCheckpoint(*checkpoint);
}

void RuntimeEngine::retirePrepared() noexcept {
    for (const PayloadHandle& handle : preparedPayloads_) {
        try {
            store_->retirePayload(handle);
        } catch (...) {
            // Retiring the rest matters more than a handle the store no longer knows.
        }
    }
    preparedPayloads_.clear();
}

void RuntimeEngine::retireConsumed() noexcept {
    if (!consumedPayload_) {
        return;
    }
    try {
        store_->retirePayload(*consumedPayload_);
    } catch (...) {
        // Already gone from the store; nothing is left to release.
    }
    consumedPayload_.reset();
}

std::vector<std::uint8_t> RuntimeEngine::snapshot() const {
    requireSettled();
    return encodeRuntimeEngineSnapshot(statistics_, runtime_->snapshot());
}

std::uint64_t RuntimeEngine::snapshotSize() {
    requireSettled();
    return kRuntimeEngineSnapshotHeaderBytes + runtime_->snapshotSize();
}

// While work is prepared, the runtime and statistics include changes that abort may still undo, so
// a snapshot could record a state that is never kept.
void RuntimeEngine::requireSettled() const {
    if (preparing_) {
        throw std::logic_error("cannot snapshot prepared runtime work");
    }
}

void RuntimeEngine::restore(std::span<const std::uint8_t> bytes) {
    if (preparing_) {
        throw std::invalid_argument("invalid runtime engine snapshot");
    }
    const DecodedRuntimeEngineSnapshot decoded = decodeRuntimeEngineSnapshot(bytes);
    // Decoding comes first, so a blob it rejects never touches the runtime. The backup is for a
    // restore that fails partway.
    const std::vector<std::uint8_t> backup = runtime_->snapshot();
    try {
        runtime_->restore(decoded.runtimeSnapshot);
    } catch (...) {
        try {
            runtime_->restore(backup);
        } catch (...) {
            // The first error is the one worth reporting.
        }
        throw;
    }
    // Assigned last, so a failed restore leaves the statistics as they were.
    statistics_ = decoded.statistics;
}

}  // namespace Trelvik::Core::Orchestration
