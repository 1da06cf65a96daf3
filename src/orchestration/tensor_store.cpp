/*
 * Hands out tensor memory in power-of-two slots, on the host or from a device arena. A slot goes
 * from writable to sealed to retired and back to free, or straight from writable to free when its
 * lease is abandoned. Freeing raises the slot's generation, so leases and handles from earlier
 * uses stop matching. Open reads hold back the freeing of a retired slot until the last one ends.
 * Free slots wait in one heap per size class and location; reservedBytes_ counts them too, while
 * liveBytes_ counts just the slots in use.
 */
#include "orchestration/tensor_store.hpp"

#include <algorithm>
#include <functional>
#include <limits>
#include <new>
#include <stdexcept>
#include <utility>

#include "orchestration/canonical_ir.hpp"
#include "orchestration/encoding/stable_hash.hpp"

namespace Trelvik::Core::Orchestration {
namespace {

// A slot freed at this generation is taken out of use, because a count that wrapped around could
// match old handles again.
constexpr std::uint64_t kLastGeneration = std::numeric_limits<std::uint64_t>::max();

bool isHost(TensorPlacement placement) {
    return placement == TensorPlacement::Host;
}

TensorLocation locationOf(const TensorDescriptor& descriptor) {
    return {descriptor.placement, descriptor.device, descriptor.stream};
}

}  // namespace

// Smallest power of two that holds byteSize: 100 gives 128, 128 stays 128, and 0 gives 1. Above
// 2^63 the doubling would shift the bit out, leave 0 and never end, hence the check.
std::uint64_t sizeClassFor(std::uint64_t byteSize) {
    if (byteSize > (std::uint64_t{1} << 63)) {
        throw std::overflow_error("tensor size class overflow");
    }
    std::uint64_t sizeClass = 1;
    while (sizeClass < byteSize) {
        sizeClass <<= 1;
    }
    return sizeClass;
}

TensorStore::TensorStore(TensorStoreConfig config) : config_(std::move(config)) {
    // Checks the member, since the parameter has been moved from.
    if (config_.storeId.empty() || config_.capacityBytes == 0 || config_.initialGeneration == 0) {
        throw std::invalid_argument("tensor store requires id, capacity and nonzero initial generation");
    }
}

TensorStore::~TensorStore() {
    for (TensorSlot& slot : slots_) {
        // Exhausted slots cleared this flag when they returned their allocation, so nothing is
        // released twice. The arena must still exist here.
        if (slot.hasDeviceAllocation) {
            config_.deviceArena->release(slot.deviceAllocation);
        }
    }
}

TensorLease TensorStore::allocate(const TensorDescriptor& descriptor, std::uint64_t ownerEpoch) {
    // Epoch 0 marks a slot without an owner (see freeSlot), so no lease may use it.
    if (ownerEpoch == 0 || descriptor.layout >= 3) {
        throw std::invalid_argument("invalid tensor descriptor/owner epoch");
    }
    const auto byteSize = tensorByteSize(descriptor.shape, descriptor.dtype);
    if (!byteSize) {
        throw std::invalid_argument("tensor descriptor has invalid or overflowing byte size");
    }
    // Every non-host code is a device placement, named or not.
    if (!isHost(descriptor.placement) && config_.deviceArena == nullptr) {
        throw std::invalid_argument("CUDA tensor requested without explicit device arena");
    }
    const std::uint64_t sizeClass = sizeClassFor(*byteSize);
    const ReuseKey key{sizeClass, descriptor.placement, descriptor.device, descriptor.stream};
    TensorDescriptor copied =
        descriptor;  // copied before any slot changes hands, so a failure changes nothing

    std::uint64_t number = 0;
    const auto reusable = freeSlots_.find(key);
    // The map entry outlives its last free slot, so an empty heap is as common as a missing key.
    if (reusable != freeSlots_.end() && !reusable->second.heap.empty()) {
        auto& heap = reusable->second.heap;
        // With std::greater the smallest number is on top: of free slots 2, 5 and 7, slot 2 is
        // reused first. This keeps slot choice independent of the order in which they were freed.
        std::pop_heap(heap.begin(), heap.end(), std::greater<>{});
        number = heap.back();
        heap.pop_back();
    } else {
        number = createSlot(sizeClass, descriptor);
    }

    // Slot numbers start at 1, so 0 can mean no slot; the index is one less.
    TensorSlot& slot = slots_[number - 1];
    slot.state = TensorSlotState::Writable;
    slot.ownerEpoch = ownerEpoch;
    slot.descriptor = std::move(copied);
    slot.byteSize = *byteSize;
    slot.digest = 0;
    slot.readers = 0;
    // Counts the size class, not the byte size: a 100-byte tensor adds 128. freeSlot subtracts the
    // same amount.
    liveBytes_ += sizeClass;
    peakLiveBytes_ = std::max(peakLiveBytes_, liveBytes_);
    return TensorLease(this, number, slot.generation, ownerEpoch);
}

std::uint64_t TensorStore::createSlot(std::uint64_t sizeClass, const TensorDescriptor& descriptor) {
    // Subtracting avoids the overflow that adding sizeClass could cause; reservedBytes_ never
    // exceeds the capacity because of this check. Free slots of other keys still count: with a
    // capacity of 256 and a free 128-byte slot, a new 256-byte slot is refused.
    if (sizeClass > config_.capacityBytes - reservedBytes_) {
        throw std::bad_alloc();
    }
    TensorSlot slot;
    slot.generation = config_.initialGeneration;
    slot.descriptor.placement = descriptor.placement;
    slot.descriptor.device = descriptor.device;
    slot.descriptor.stream = descriptor.stream;
    slot.sizeClass = sizeClass;
    if (isHost(descriptor.placement)) {
        // This holds for new slots; a reused slot still has the bytes of its previous payload.
        slot.hostBytes = std::make_unique<std::uint8_t[]>(sizeClass);  // zero-filled
    } else {
        const TensorLocation wanted = locationOf(descriptor);
        const DeviceAllocation allocation = config_.deviceArena->allocate(sizeClass, wanted);
        const TensorLocation got{allocation.placement, allocation.device, allocation.stream};
        if (allocation.handle == 0 || allocation.byteSize < sizeClass || !(got == wanted)) {
            // No slot owns the allocation yet, so it must be returned before throwing.
            config_.deviceArena->release(allocation);
            throw std::runtime_error("device arena returned incompatible allocation");
        }
        slot.deviceAllocation = allocation;
        slot.hasDeviceAllocation = true;
    }
    try {
        FreeSlots& free = freeSlots_[{sizeClass, descriptor.placement, descriptor.device, descriptor.stream}];
        // Reserves heap room for all slots of this key, so that freeSlot, which is noexcept, never
        // has to allocate. Doubling keeps repeated growth cheap: a fifth slot on a capacity of 4
        // reserves 8.
        const std::size_t needed = static_cast<std::size_t>(free.slotCount + 1);
        if (free.heap.capacity() < needed) {
            free.heap.reserve(std::max(needed, 2 * free.heap.capacity()));
        }
        slots_.push_back(std::move(slot));
        ++free.slotCount;
    } catch (...) {
        // The slot did not get into slots_, so the destructor would not release its device memory.
        if (slot.hasDeviceAllocation) {
            config_.deviceArena->release(slot.deviceAllocation);
        }
        throw;
    }
    // Charged last, so a failed creation leaves the accounting as it was. The new size is also the
    // new slot's number.
    reservedBytes_ += sizeClass;
    return slots_.size();
}

// Gate for the calls that change a slot: number, generation, owner epoch and state must all match,
// otherwise the rejection is counted and thrown.
TensorSlot& TensorStore::checkedSlot(std::uint64_t slot, std::uint64_t generation, std::uint64_t ownerEpoch,
                                     bool wantSealed) {
    if (slot == 0 || slot > slots_.size()) {
        countRejected();
        throw std::invalid_argument("unknown tensor slot");
    }
    TensorSlot& found = slots_[slot - 1];
    const TensorSlotState wanted = wantSealed ? TensorSlotState::Sealed : TensorSlotState::Writable;
    if (found.generation != generation || found.ownerEpoch != ownerEpoch || found.state != wanted) {
        countRejected();
        throw std::invalid_argument("stale tensor generation/epoch/state");
    }
    return found;
}

// Compares the whole handle with the slot, including store id, descriptor and digest. It does not
// count a mismatch; the callers do.
const TensorSlot* TensorStore::findSealedSlot(const PayloadHandle& handle) const {
    if (handle.storeId != config_.storeId || handle.slot == 0 || handle.slot > slots_.size()) {
        return nullptr;
    }
    const TensorSlot& slot = slots_[handle.slot - 1];
    const bool matches = slot.state == TensorSlotState::Sealed && slot.generation == handle.generation &&
                         slot.ownerEpoch == handle.ownerEpoch && slot.descriptor == handle.descriptor &&
                         slot.digest == handle.digest && handle.sealed;
    return matches ? &slot : nullptr;
}

std::span<std::uint8_t> TensorStore::mutableBytes(std::uint64_t slot, std::uint64_t generation,
                                                  std::uint64_t ownerEpoch) {
    TensorSlot& found = checkedSlot(slot, generation, ownerEpoch, false);
    if (!isHost(found.descriptor.placement)) {
        throw std::logic_error("device allocation has no mutable host view");
    }
    // The view ends at the tensor's byte size, not at the end of the size class.
    return {found.hostBytes.get(), static_cast<std::size_t>(found.byteSize)};
}

PayloadHandle TensorStore::seal(std::uint64_t slot, std::uint64_t generation, std::uint64_t ownerEpoch,
                                const std::shared_ptr<const ICompletionFence>& producerFence) {
    TensorSlot& found = checkedSlot(slot, generation, ownerEpoch, false);
    // Refused before anything changes, so the slot stays writable and sealing can be repeated once
    // the fence completes.
    if (producerFence && !producerFence->isComplete()) {
        throw std::logic_error("producer fence is not complete; payload cannot be sealed");
    }
    // Covers the payload bytes without the unused rest of the size class. Digest and handle are
    // made before the state changes, so if either throws the slot is still writable.
    const std::uint64_t digest =
        isHost(found.descriptor.placement)
            ? stableHash64(std::span<const std::uint8_t>(found.hostBytes.get(), found.byteSize))
            : config_.deviceArena->digest(found.deviceAllocation, found.byteSize);
    PayloadHandle handle{config_.storeId, slot, found.generation, found.ownerEpoch, found.descriptor,
                         digest,          true};
    found.digest = digest;
    found.state = TensorSlotState::Sealed;
    return handle;
}

PayloadView TensorStore::readPayload(const PayloadHandle& handle, const TensorLocation& requested,
                                     std::uint8_t requestedLayout, bool forceCopy) {
    const TensorSlot* found = findSealedSlot(handle);
    if (found == nullptr) {
        countRejected();
        throw std::invalid_argument("stale or foreign payload handle");
    }
    TensorSlot& slot = slots_[handle.slot - 1];
    PayloadView view;
    // The stored memory is shared when the reader wants the same location and layout; any other
    // request, or forceCopy, gets a host copy.
    const bool zeroCopy =
        !forceCopy && requested == locationOf(slot.descriptor) && requestedLayout == slot.descriptor.layout;
    if (zeroCopy) {
        if (isHost(slot.descriptor.placement)) {
            view.bytes_ = {slot.hostBytes.get(), static_cast<std::size_t>(slot.byteSize)};
        } else {
            view.deviceView_ =
                DeviceView{slot.deviceAllocation.deviceAddress, slot.byteSize, slot.descriptor.placement,
                           slot.descriptor.device, slot.descriptor.stream};
        }
        view.shared_ = true;
    } else {
        view.copy_.assign(static_cast<std::size_t>(slot.byteSize), 0);
        if (isHost(slot.descriptor.placement)) {
            std::copy_n(slot.hostBytes.get(), view.copy_.size(), view.copy_.begin());
        } else {
            config_.deviceArena->copyToHost(slot.deviceAllocation, 0, view.copy_);
        }
        view.bytes_ = view.copy_;
        ++copiedReads_;
        copiedBytes_ += slot.byteSize;
    }
    // The read is counted after the steps that can throw, so a failed copy leaves no reader behind
    // to block freeing.
    ++slot.readers;
    ++activeReads_;
    view.store_ = this;
    view.slot_ = handle.slot;
    view.generation_ = slot.generation;
    view.digest_ = slot.digest;
    return view;
}

void TensorStore::releaseRead(std::uint64_t slot, std::uint64_t generation) noexcept {
    if (slot == 0 || slot > slots_.size()) {
        return;
    }
    TensorSlot& found = slots_[slot - 1];
    // A late or repeated release must not lower the count of a later use of the slot, so a
    // mismatch is ignored.
    if (found.generation != generation || found.readers == 0) {
        return;
    }
    --found.readers;
    --activeReads_;
    // The last reader finishes what retirePayload had to postpone.
    if (found.state == TensorSlotState::Retired && found.readers == 0) {
        freeSlot(slot);
    }
}

void TensorStore::retirePayload(const PayloadHandle& handle) {
    TensorSlot& slot = checkedSlot(handle.slot, handle.generation, handle.ownerEpoch, true);
    // checkedSlot does not look at store id, descriptor or digest, so the full comparison follows.
    if (findSealedSlot(handle) == nullptr) {
        countRejected();
        throw std::invalid_argument("payload descriptor differs from sealed slot");
    }
    // From here new reads are refused, while views already open keep the memory until releaseRead.
    slot.state = TensorSlotState::Retired;
    if (slot.readers == 0) {
        freeSlot(handle.slot);
    }
}

bool TensorStore::validate(const PayloadHandle& handle) const {
    if (findSealedSlot(handle) != nullptr) {
        return true;
    }
    countRejected();
    return false;
}

void TensorStore::abandon(std::uint64_t slot, std::uint64_t generation, std::uint64_t ownerEpoch) noexcept {
    if (slot == 0 || slot > slots_.size()) {
        return;
    }
    const TensorSlot& found = slots_[slot - 1];
    // Runs from lease destructors, so a stale request is skipped without throwing.
    if (found.state == TensorSlotState::Writable && found.generation == generation &&
        found.ownerEpoch == ownerEpoch) {
        freeSlot(slot);
    }
}

void TensorStore::freeSlot(std::uint64_t number) noexcept {
    TensorSlot& slot = slots_[number - 1];
    liveBytes_ -= slot.sizeClass;
    slot.ownerEpoch = 0;
    slot.byteSize = 0;
    slot.digest = 0;
    // The memory is given up and its capacity becomes available again, but the entry stays in
    // slots_ so the other slot numbers keep their meaning.
    if (slot.generation == kLastGeneration) {
        if (slot.hasDeviceAllocation) {
            config_.deviceArena->release(slot.deviceAllocation);
            slot.hasDeviceAllocation = false;
        }
        slot.hostBytes.reset();
        reservedBytes_ -= slot.sizeClass;
        slot.state = TensorSlotState::Exhausted;
        return;
    }
    // This step makes handles and leases of the finished use stale.
    ++slot.generation;
    slot.state = TensorSlotState::Free;
    // Capacity for every slot of this key was reserved when the slot was created.
    auto& heap =
        freeSlots_
            .find({slot.sizeClass, slot.descriptor.placement, slot.descriptor.device, slot.descriptor.stream})
            ->second.heap;
    heap.push_back(number);
    // Must use the same ordering as pop_heap in allocate, or the lowest number would no longer
    // come out first.
    std::push_heap(heap.begin(), heap.end(), std::greater<>{});
}

}  // namespace Trelvik::Core::Orchestration
