#pragma once
// A device arena backed by host memory, for exercising the tensor store's device paths without a device.
// Allocation can be told to answer with a broken allocation; every release is remembered.

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "orchestration/device_arena.hpp"
#include "orchestration/encoding/stable_hash.hpp"

namespace Trelvik::Core::Orchestration::Testing {

class FakeDeviceArena final : public IDeviceArena {
public:
    // When set, the next allocation is altered by this function before it is returned.
    std::optional<DeviceAllocation (*)(DeviceAllocation)> corruptNext;
    std::vector<std::uint64_t> released;  // handles, in release order

    DeviceAllocation allocate(std::uint64_t sizeClass, const TensorLocation& location) override {
        const std::uint64_t handle = nextHandle_++;
        memory_[handle].assign(sizeClass, 0);
        DeviceAllocation allocation{handle,          0x10000 * handle, sizeClass, location.placement,
                                    location.device, location.stream};
        if (corruptNext) {
            allocation = (*std::exchange(corruptNext, std::nullopt))(allocation);
        }
        return allocation;
    }

    void release(const DeviceAllocation& allocation) noexcept override {
        released.push_back(allocation.handle);
        memory_.erase(allocation.handle);
    }

    void copyFromHost(const DeviceAllocation& allocation, std::uint64_t offset,
                      std::span<const std::uint8_t> source) override {
        std::copy(source.begin(), source.end(), memory_.at(allocation.handle).begin() + offset);
    }

    void copyToHost(const DeviceAllocation& allocation, std::uint64_t offset,
                    std::span<std::uint8_t> destination) override {
        const auto& bytes = memory_.at(allocation.handle);
        std::copy_n(bytes.begin() + offset, destination.size(), destination.begin());
    }

    std::uint64_t digest(const DeviceAllocation& allocation, std::uint64_t byteSize) override {
        const auto& bytes = memory_.at(allocation.handle);
        return stableHash64(std::span<const std::uint8_t>(bytes.data(), byteSize));
    }

    std::size_t liveAllocations() const { return memory_.size(); }

private:
    std::uint64_t nextHandle_ = 1;
    std::map<std::uint64_t, std::vector<std::uint8_t>> memory_;
};

}  // namespace Trelvik::Core::Orchestration::Testing
