#pragma once
// The device memory a tensor store can be given for non-host placements. The store owns the allocations
// it receives and returns each one through release; the arena itself is not owned and must outlive the
// store. Handle, address and the upload operation mean whatever the arena makes of them.

#include <cstdint>
#include <span>

#include "orchestration/tensor_descriptor.hpp"

namespace Trelvik::Core::Orchestration {

// Where bytes live or are wanted.
struct TensorLocation {
    TensorPlacement placement = TensorPlacement::Host;
    std::int32_t device = 0;
    std::uint64_t stream = 0;

    friend bool operator==(const TensorLocation&, const TensorLocation&) = default;
};

struct DeviceAllocation {
    std::uint64_t handle = 0;  // non-zero when valid
    std::uint64_t deviceAddress = 0;
    std::uint64_t byteSize = 0;
    TensorPlacement placement = TensorPlacement::Host;
    std::int32_t device = 0;
    std::uint64_t stream = 0;

    friend bool operator==(const DeviceAllocation&, const DeviceAllocation&) = default;
};

class IDeviceArena {
public:
    virtual ~IDeviceArena() = default;
    virtual DeviceAllocation allocate(std::uint64_t sizeClass, const TensorLocation& location) = 0;
    // Called from the store's destructor and from releases that raise nothing.
    virtual void release(const DeviceAllocation& allocation) noexcept = 0;
    // For producers that fill device slots; the store itself never uploads.
    virtual void copyFromHost(const DeviceAllocation& allocation, std::uint64_t offset,
                              std::span<const std::uint8_t> source) = 0;
    virtual void copyToHost(const DeviceAllocation& allocation, std::uint64_t offset,
                            std::span<std::uint8_t> destination) = 0;
    virtual std::uint64_t digest(const DeviceAllocation& allocation, std::uint64_t byteSize) = 0;
};

}  // namespace Trelvik::Core::Orchestration
