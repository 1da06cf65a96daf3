#pragma once
// One consumer read of a payload. A zero-copy view points into the store's slot (or names the device
// memory); the slot stays allocated until the view is released, so the bytes cannot change or move under
// it. A copied view owns its bytes. Destroying a view releases it; the store must outlive the view.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "orchestration/tensor_descriptor.hpp"

namespace Trelvik::Core::Orchestration {

class TensorStore;

// A zero-copy read of a device slot.
struct DeviceView {
    std::uint64_t deviceAddress = 0;
    std::uint64_t byteSize = 0;
    TensorPlacement placement = TensorPlacement::Host;
    std::int32_t device = 0;
    std::uint64_t stream = 0;

    friend bool operator==(const DeviceView&, const DeviceView&) = default;
};

class PayloadView {
public:
    PayloadView(const PayloadView&) = delete;
    PayloadView& operator=(const PayloadView&) = delete;
    PayloadView(PayloadView&& other) noexcept;
    PayloadView& operator=(PayloadView&& other) noexcept;
    ~PayloadView();

    // Empty for a zero-copy device read; see deviceView.
    std::span<const std::uint8_t> bytes() const noexcept { return bytes_; }
    const std::optional<DeviceView>& deviceView() const noexcept { return deviceView_; }
    std::uint64_t digest() const noexcept { return digest_; }
    bool shared() const noexcept { return shared_; }  // true for a zero-copy read

    // Hands the read back; does nothing once released.
    void release() noexcept;

private:
    friend class TensorStore;
    PayloadView() = default;

    TensorStore* store_ = nullptr;  // null once released
    std::uint64_t slot_ = 0;
    std::uint64_t generation_ = 0;
    std::span<const std::uint8_t> bytes_;
    std::vector<std::uint8_t> copy_;
    std::optional<DeviceView> deviceView_;
    std::uint64_t digest_ = 0;
    bool shared_ = false;
};

}  // namespace Trelvik::Core::Orchestration
