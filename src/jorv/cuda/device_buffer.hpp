#pragma once
// Allocation and release of one device buffer through the device runtime, shared by the CUDA backend's
// generic path and its resident arena. A buffer pointer is null exactly when nothing is allocated: a
// release clears it first, so a failed release still leaves it absent.

#include <cstdint>

#include "jorv/cuda/check_cuda.hpp"
#include "jorv/cuda/device_runtime.hpp"

namespace Trelvik::Core::Jorv::Cuda {

// Allocates count x sizeof(T) bytes; throws "CUDA <step>: ..." and leaves buffer null on failure.
template <typename T>
void allocateBuffer(DeviceRuntime& runtime, T*& buffer, std::uint64_t count, const char* step) {
    void* pointer = nullptr;
    checkCuda(runtime, runtime.allocate(&pointer, count * sizeof(T)), step);
    buffer = static_cast<T*>(pointer);
}

// The buffer counts as absent from here on, whether or not its release succeeds.
template <typename T>
void releaseBuffer(DeviceRuntime& runtime, T*& buffer, const char* step) {
    if (buffer == nullptr) {
        return;
    }
    void* pointer = buffer;
    buffer = nullptr;
    checkCuda(runtime, runtime.release(pointer), step);
}

// The destructor's form: a failed release is ignored, and its error cleared so that it does not reach
// the next user of the runtime.
template <typename T>
void releaseQuietly(DeviceRuntime& runtime, T*& buffer) {
    if (buffer == nullptr) {
        return;
    }
    if (runtime.release(buffer) != kDeviceSuccess) {
        runtime.lastError();
    }
    buffer = nullptr;
}

}  // namespace Trelvik::Core::Jorv::Cuda
