#pragma once
// Owns every payload byte engines exchange. A producer allocates a slot (TensorLease), fills and seals
// it (PayloadHandle); consumers read by handle (PayloadView); once handled, the handle is retired and the
// slot returns under the next generation when its last reader lets go, so older handles stop matching.
//
// Slots are sized in power-of-two classes and reused by class and location; capacity bounds the memory
// the slots hold, not the bytes in use. A slot's buffer is allocated once and never moves, so views and
// leases stay valid while the slot list grows. Single-threaded; the store must outlive every lease and
// view it hands out.

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "orchestration/completion_fence.hpp"
#include "orchestration/device_arena.hpp"
#include "orchestration/payload_handle.hpp"
#include "orchestration/payload_validator.hpp"
#include "orchestration/payload_view.hpp"
#include "orchestration/tensor_lease.hpp"

namespace Trelvik::Core::Orchestration {

struct TensorStoreConfig {
    std::string storeId;
    std::uint64_t capacityBytes = 0;
    std::uint64_t initialGeneration = 0;
    IDeviceArena* deviceArena = nullptr;  // not owned; without one only host placement is possible
};

enum class TensorSlotState : std::uint8_t { Free = 0, Writable = 1, Sealed = 2, Retired = 3, Exhausted = 4 };

struct TensorSlot {
    TensorSlotState state = TensorSlotState::Free;
    std::uint64_t generation = 0;
    std::uint64_t ownerEpoch = 0;  // 0 while free
    TensorDescriptor descriptor;
    std::uint64_t byteSize = 0;   // 0 while free
    std::uint64_t sizeClass = 0;  // fixed when the slot is created
    std::uint64_t digest = 0;     // 0 until sealed
    std::uint64_t readers = 0;
    std::unique_ptr<std::uint8_t[]> hostBytes;  // size class bytes, host slots only
    DeviceAllocation deviceAllocation;
    bool hasDeviceAllocation = false;
};

// Powers of two from 1; std::overflow_error "tensor size class overflow" above 2^63.
std::uint64_t sizeClassFor(std::uint64_t byteSize);

class TensorStore final : public IPayloadValidator {
public:
    explicit TensorStore(TensorStoreConfig config);
    TensorStore(const TensorStore&) = delete;
    TensorStore& operator=(const TensorStore&) = delete;
    ~TensorStore() override;

    // std::bad_alloc when the store is full, leaving it unchanged.
    TensorLease allocate(const TensorDescriptor& descriptor, std::uint64_t ownerEpoch);
    PayloadHandle seal(std::uint64_t slot, std::uint64_t generation, std::uint64_t ownerEpoch,
                       const std::shared_ptr<const ICompletionFence>& producerFence);
    // Zero-copy when the request matches the slot's location and layout and no copy is forced; a copy is
    // always host memory.
    PayloadView readPayload(const PayloadHandle& handle, const TensorLocation& requested = {},
                            std::uint8_t requestedLayout = 0, bool forceCopy = false);
    // Ignores unknown slots, other generations and slots without readers.
    void releaseRead(std::uint64_t slot, std::uint64_t generation) noexcept;
    void retirePayload(const PayloadHandle& handle);
    bool validate(const PayloadHandle& handle) const override;

    const std::string& id() const noexcept { return config_.storeId; }
    std::uint64_t capacityBytes() const noexcept { return config_.capacityBytes; }
    std::uint64_t reservedBytes() const noexcept { return reservedBytes_; }
    std::uint64_t liveBytes() const noexcept { return liveBytes_; }
    std::uint64_t peakLiveBytes() const noexcept { return peakLiveBytes_; }
    std::uint64_t activeReads() const noexcept { return activeReads_; }
    std::uint64_t copiedReads() const noexcept { return copiedReads_; }
    std::uint64_t copiedBytes() const noexcept { return copiedBytes_; }
    std::uint64_t rejectedHandles() const noexcept { return rejectedHandles_; }
    // Slot n is slots()[n - 1].
    std::span<const TensorSlot> slots() const noexcept { return slots_; }

private:
    friend class TensorLease;

    // Free slots that an allocation may reuse, by (size class, placement, device, stream); lowest slot
    // number first.
    // The heap's capacity covers every slot of its key, so freeing a slot never allocates.
    using ReuseKey = std::tuple<std::uint64_t, TensorPlacement, std::int32_t, std::uint64_t>;
    struct FreeSlots {
        std::vector<std::uint64_t> heap;  // min-heap of slot numbers
        std::uint64_t slotCount = 0;
    };

    TensorSlot& checkedSlot(std::uint64_t slot, std::uint64_t generation, std::uint64_t ownerEpoch,
                            bool wantSealed);
    const TensorSlot* findSealedSlot(const PayloadHandle& handle) const;
    std::span<std::uint8_t> mutableBytes(std::uint64_t slot, std::uint64_t generation,
                                         std::uint64_t ownerEpoch);
    void abandon(std::uint64_t slot, std::uint64_t generation, std::uint64_t ownerEpoch) noexcept;
    std::uint64_t createSlot(std::uint64_t sizeClass, const TensorDescriptor& descriptor);
    void freeSlot(std::uint64_t slot) noexcept;
    void countRejected() const noexcept { ++rejectedHandles_; }

    TensorStoreConfig config_;
    std::vector<TensorSlot> slots_;
    std::map<ReuseKey, FreeSlots> freeSlots_;
    std::uint64_t reservedBytes_ = 0;
    std::uint64_t liveBytes_ = 0;
    std::uint64_t peakLiveBytes_ = 0;
    std::uint64_t activeReads_ = 0;
    std::uint64_t copiedReads_ = 0;
    std::uint64_t copiedBytes_ = 0;
    mutable std::uint64_t rejectedHandles_ = 0;  // validate is const yet counts its refusals
};

}  // namespace Trelvik::Core::Orchestration
