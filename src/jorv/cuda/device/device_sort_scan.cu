// The device sorts and exclusive scan, through Thrust. Thrust reports failures by throwing; these
// wrappers turn every failure into a CUDA status so nothing throws across the device runtime.

#include <thrust/execution_policy.h>
#include <thrust/scan.h>
#include <thrust/sort.h>
#include <thrust/system_error.h>

#include <new>

#include "jorv/cuda/device/device_entry_points.hpp"

namespace Trelvik::Core::Jorv::Cuda {

namespace {

template <typename Call>
int statusOf(Call call) {
    try {
        call();
        return cudaSuccess;
    } catch (const thrust::system_error& error) {
        return error.code().value() != cudaSuccess ? error.code().value() : cudaErrorUnknown;
    } catch (const std::bad_alloc&) {
        return cudaErrorMemoryAllocation;
    } catch (...) {
        return cudaErrorUnknown;
    }
}

}  // namespace

int Device::sortArrivals(ShardArrival* arrivals, std::uint64_t count) {
    return statusOf(
        [&] { thrust::sort(thrust::device, arrivals, arrivals + count, ShardArrivalQueueLess{}); });
}

int Device::sortFires(DeviceFire* fires, std::uint64_t count) {
    return statusOf([&] { thrust::sort(thrust::device, fires, fires + count, DeviceFireLess{}); });
}

int Device::exclusiveScan(const std::uint64_t* in, std::uint64_t count, std::uint64_t* out) {
    return statusOf([&] { thrust::exclusive_scan(thrust::device, in, in + count, out, std::uint64_t{0}); });
}

}  // namespace Trelvik::Core::Jorv::Cuda
