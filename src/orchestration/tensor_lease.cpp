/*
 * Passes a producer's writes and its seal to the store, with the slot, generation and epoch that
 * identify the reservation. A non-null store pointer means there is still a slot to give back;
 * moving from the lease, sealing or abandoning clears it, so a slot is given back at most once.
 */
#include "orchestration/tensor_lease.hpp"

#include <utility>

#include "orchestration/tensor_store.hpp"

namespace Trelvik::Core::Orchestration {

TensorLease::TensorLease(TensorLease&& other) noexcept
    : store_(std::exchange(other.store_, nullptr)),
      slot_(other.slot_),
      generation_(other.generation_),
      ownerEpoch_(other.ownerEpoch_) {}

TensorLease& TensorLease::operator=(TensorLease&& other) noexcept {
    if (this != &other) {
        // The slot held so far goes back first; once the fields are overwritten nothing could
        // abandon it.
        abandon();
        store_ = std::exchange(other.store_, nullptr);
        slot_ = other.slot_;
        generation_ = other.generation_;
        ownerEpoch_ = other.ownerEpoch_;
    }
    return *this;
}

TensorLease::~TensorLease() {
    abandon();
}

std::span<std::uint8_t> TensorLease::mutableBytes() {
    if (store_ == nullptr) {
        throw std::logic_error("tensor lease is already sealed");
    }
    return store_->mutableBytes(slot_, generation_, ownerEpoch_);
}

PayloadHandle TensorLease::seal(const std::shared_ptr<const ICompletionFence>& producerFence) {
    if (store_ == nullptr) {
        throw std::logic_error("tensor lease is already sealed");
    }
    PayloadHandle handle = store_->seal(slot_, generation_, ownerEpoch_, producerFence);
    // Reached only if the store did not throw, so a refused seal can be tried again.
    store_ = nullptr;
    return handle;
}

void TensorLease::abandon() noexcept {
    if (store_ != nullptr) {
        std::exchange(store_, nullptr)->abandon(slot_, generation_, ownerEpoch_);
    }
}

}  // namespace Trelvik::Core::Orchestration
