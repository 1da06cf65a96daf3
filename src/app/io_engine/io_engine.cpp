/*
 * Runs source and sink engines as two-step transitions. Processing a work item does all the
 * checking and copying, and parks the outcome in the engine's own members; commit then moves it
 * into the shared state and the store, while abort drops it. Only one transition can be open at a
 * time, so each processed item must be committed or aborted before the next. Shared state is
 * touched under its mutex, and store calls are made outside it.
 */
#include "app/io_engine/io_engine.hpp"

#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include "app/io_engine/input_record_format.hpp"
#include "app/io_engine/io_engine_snapshot.hpp"
#include "app/io_engine/run_identity.hpp"
#include "orchestration/canonical_ir.hpp"
#include "orchestration/tensor_store.hpp"

namespace Trelvik::Core::Orchestration {
namespace {

// A shape that yields no element count is taken as 0 elements; a source then refuses every record,
// since records with no values are turned away when the stream is read.
std::uint64_t elementCount(const PortSpec& port) {
    return shapeElementCount(port.shape).value_or(0);
}

}  // namespace

IoEngine::IoEngine(IoDefinition definition, std::shared_ptr<ArtifactIoShared> shared, TensorStore* store,
                   EngineDescriptor descriptor)
    : definition_(std::move(definition)),
      shared_(std::move(shared)),
      store_(store),
      descriptor_(std::move(descriptor)) {}

const PortSpec& IoEngine::activePort(const EngineSpec& engine, PortDirection direction) {
    const PortSpec* found = nullptr;
    for (const PortSpec& port : engine.ports) {
        if (port.direction != direction) {
            continue;
        }
        // The scan goes on after the first match so that a second port of the same direction is
        // noticed.
        if (found != nullptr) {
            throw std::invalid_argument("artifact I/O engine requires exactly one active port");
        }
        found = &port;
    }
    if (found == nullptr) {
        throw std::invalid_argument("artifact I/O engine has no active port");
    }
    return *found;
}

void IoEngine::start(std::uint64_t epoch) {
    // Epoch 0 is refused, and a running engine must be stopped before it can start again. The
    // epoch is what later work items are matched against.
    if (epoch == 0 || started_) {
        throw std::logic_error("invalid artifact I/O start");
    }
    epoch_ = epoch;
    started_ = true;
}

void IoEngine::stop() noexcept {
    // A transition still prepared never happened: its tensor goes back to the store.
    if (prepared_) {
        // This function must not throw, but retiring a tensor may; the engine ends up idle either
        // way.
        try {
            rollBack();
        } catch (...) {
            forgetTransition();
        }
    }
    started_ = false;
}

WorkResult IoEngine::processWork(const WorkItem& item) {
    if (!started_ || item.engineEpoch != epoch_ || prepared_) {
        throw std::logic_error("artifact I/O engine is stopped, stale or busy");
    }
    // The transition is marked open and the statistics are saved before any work, so the rollback
    // below has a valid state to return to wherever the failure occurs.
    preparedTransition_ = item.transitionId;
    prepared_ = true;
    savedStatistics_ = statistics_;
    try {
        if (definition_.mode == IoMode::Sink) {
            processSink(item);
            return {};
        }
        return processSource(item);
    } catch (...) {
        try {
            rollBack();
        } catch (...) {
            // The preparation's own error is the one to report.
        }
        // Rethrows the preparation's error, since the inner handler has already finished with its
        // own.
        throw;
    }
}

void IoEngine::processSink(const WorkItem& item) {
    if (!item.message) {
        throw std::invalid_argument("artifact output sink requires message work");
    }
    const BusMessage& message = *item.message;
    const PortSpec& port = activePort(definition_.engine, PortDirection::Input);
    if (port.dtype != DType::Float32) {
        throw std::invalid_argument("artifact output sink supports Float32 only");
    }
    // The view releases its read on every path out of here.
    PayloadView view = store_->readPayload(message.payload);
    const std::span<const std::uint8_t> bytes = view.bytes();
    const std::uint64_t count = elementCount(port);
    // Checked before the copy, which trusts the size: a port of 4 elements needs exactly 16 bytes.
    if (bytes.size() != count * sizeof(float)) {
        throw std::invalid_argument("artifact output byte count mismatch");
    }
    std::vector<float> values(count);
    std::memcpy(values.data(), bytes.data(), bytes.size());
    view.release();

    // Noted for commit, which retires it. Until then the message's payload is left alone, so an
    // aborted item can be processed again.
    consumedPayload_ = message.payload;
    // The initializers are positional and must follow the field order of OutputRecord; the
    // payload's digest becomes the content hash.
    pendingOutput_ = OutputRecord{
        definition_.engine.id,  message.destinationPort, message.connectionId,   item.modelTime,   message.id,
        message.payload.digest, message.provenance,      message.replayIdentity, std::move(values)};
    statistics_.inputs += 1;
    statistics_.lastModelTime = item.modelTime;
    statistics_.executions += 1;
}

WorkResult IoEngine::processSource(const WorkItem& item) {
    std::vector<float> values;
    {
        // Held just long enough to copy the values, and released before the store is called.
        const std::lock_guard lock(shared_->mutex);
        const auto payload = shared_->inputPayloads.find(item.ordinal);
        // The ordinal is the record's sequence, but engine and model time must agree too, so work
        // cannot pick up another engine's record.
        if (payload == shared_->inputPayloads.end() || payload->second.engineId != definition_.engine.id ||
            payload->second.modelTime != item.modelTime) {
            throw std::invalid_argument("artifact input work has no immutable record");
        }
        // Copied rather than moved, because the record must survive an abort.
        values = payload->second.values;
    }
    consumedInput_ = item.ordinal;

    const PortSpec& port = activePort(definition_.engine, PortDirection::Output);
    // The record must fill the port exactly: 3 or 5 values for a port of 4 elements are refused,
    // with no padding or cutting.
    if (port.dtype != DType::Float32 || values.size() != elementCount(port)) {
        throw std::invalid_argument("artifact input width differs from source port");
    }
    const TensorDescriptor descriptor{port.schema, port.shape, DType::Float32, 0, TensorPlacement::Host,
                                      0,           0};
    TensorLease lease = store_->allocate(descriptor, epoch_);
    std::memcpy(lease.mutableBytes().data(), values.data(), values.size() * sizeof(float));
    // Kept in a member at once, so that if building the publications below throws, the rollback
    // can find the tensor and retire it.
    producedPayload_ = lease.seal();

    WorkResult result;
    // For an engine "cam" and ordinal 7 this gives "artifact-input:cam:7".
    const std::string provenance = std::string(InputRecordFormat::kProvenancePrefix) + definition_.engine.id +
                                   ":" + std::to_string(item.ordinal);
    for (const std::string& connection : definition_.outgoingConnections) {
        result.publications.push_back(
            {connection, std::nullopt, provenance, std::string(kRunReplayIdentity), *producedPayload_});
    }
    statistics_.outputs += 1;
    statistics_.lastModelTime = item.modelTime;
    statistics_.executions += 1;
    return result;
}

void IoEngine::commit(std::uint64_t transitionId) {
    // A commit for a different transition, or with none open, is ignored without an error.
    if (!prepared_ || transitionId != preparedTransition_) {
        return;
    }
    {
        const std::lock_guard lock(shared_->mutex);
        if (pendingOutput_) {
            shared_->outputRecords.push(*pendingOutput_);
        }
        if (consumedInput_) {
            shared_->inputPayloads.erase(*consumedInput_);
        }
    }
    // Done after the lock is released, since the mutex is not held across store calls.
    if (consumedPayload_) {
        store_->retirePayload(*consumedPayload_);
    }
    // The produced payload now travels with the published message; it is not
    // retired here.
    forgetTransition();
}

void IoEngine::abort(std::uint64_t transitionId) {
    if (!prepared_ || transitionId != preparedTransition_) {
        return;
    }
    rollBack();
}

void IoEngine::rollBack() {
    // The handle is taken out first because forgetting the transition clears the member. The store
    // is called last, so if it throws, the statistics are already back and the engine is idle.
    std::optional<PayloadHandle> produced = std::move(producedPayload_);
    statistics_ = savedStatistics_;
    forgetTransition();
    // A consumed message stays as it was; the input payload stays available for
    // another try.
    if (produced) {
        store_->retirePayload(*produced);
    }
}

// Leaves the statistics alone: commit keeps the new ones, and a rollback has already put the saved
// ones back.
void IoEngine::forgetTransition() noexcept {
    pendingOutput_.reset();
    consumedPayload_.reset();
    producedPayload_.reset();
    consumedInput_.reset();
    prepared_ = false;
}

std::vector<std::uint8_t> IoEngine::snapshot() const {
    // Only the statistics are saved; the epoch, the running state and an open transition are not
    // part of a snapshot.
    return encodeIoEngineSnapshot(statistics_);
}

void IoEngine::restore(std::span<const std::uint8_t> bytes) {
    const std::optional<EngineStatistics> restored = decodeIoEngineSnapshot(bytes);
    // Refused while a transition is open, because its rollback would overwrite the restored
    // statistics with the saved ones. Bytes that do not decode leave the engine unchanged.
    if (prepared_ || !restored) {
        throw std::invalid_argument("invalid artifact I/O snapshot");
    }
    statistics_ = *restored;
}

}  // namespace Trelvik::Core::Orchestration
