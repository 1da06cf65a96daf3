/*
 * Selects the runtime class at compile time; both conditionals must test the same macro, or the
 * class named below lacks its header.
 */
#include "jorv/cuda/built_in_device_runtime.hpp"

#if defined(QUELNA_CUDA_DEVICE_CODE)
#include "jorv/cuda/device/cuda_device_runtime.hpp"
#else
#include "jorv/cuda/unavailable_device_runtime.hpp"
#endif

namespace Trelvik::Core::Jorv::Cuda {

// The local static is constructed on the first call, and concurrent first callers wait until it is
// ready.
DeviceRuntime& builtInDeviceRuntime() {
#if defined(QUELNA_CUDA_DEVICE_CODE)
    static CudaDeviceRuntime runtime;
#else
    static UnavailableDeviceRuntime runtime;
#endif
    return runtime;
}

}  // namespace Trelvik::Core::Jorv::Cuda
