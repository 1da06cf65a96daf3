#pragma once
// A producer's writable reservation of one tensor-store slot. Fill mutableBytes, then seal to obtain the
// payload's handle. A lease dropped unsealed abandons its slot. The store must outlive the lease.

#include <cstdint>
#include <memory>
#include <span>

#include "orchestration/completion_fence.hpp"
#include "orchestration/payload_handle.hpp"

namespace Trelvik::Core::Orchestration {

class TensorStore;

class TensorLease {
public:
    TensorLease(const TensorLease&) = delete;
    TensorLease& operator=(const TensorLease&) = delete;
    TensorLease(TensorLease&& other) noexcept;
    TensorLease& operator=(TensorLease&& other) noexcept;
    ~TensorLease();

    // The slot's first byte-size bytes; host slots only.
    std::span<std::uint8_t> mutableBytes();
    // After a successful seal the lease no longer abandons its slot. A failed seal leaves it writable.
    PayloadHandle seal(const std::shared_ptr<const ICompletionFence>& producerFence = {});

    std::uint64_t slot() const noexcept { return slot_; }
    std::uint64_t generation() const noexcept { return generation_; }
    std::uint64_t ownerEpoch() const noexcept { return ownerEpoch_; }

private:
    friend class TensorStore;
    TensorLease(TensorStore* store, std::uint64_t slot, std::uint64_t generation, std::uint64_t ownerEpoch)
        : store_(store), slot_(slot), generation_(generation), ownerEpoch_(ownerEpoch) {}
    void abandon() noexcept;

    TensorStore* store_ = nullptr;  // null once sealed
    std::uint64_t slot_ = 0;
    std::uint64_t generation_ = 0;
    std::uint64_t ownerEpoch_ = 0;
};

}  // namespace Trelvik::Core::Orchestration
