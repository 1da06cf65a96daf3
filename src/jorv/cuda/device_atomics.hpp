#pragma once
// The atomic operations of the device kernels. On the device they are the CUDA atomics; the host form
// is a plain read-modify-write, which is exact for the tests' host emulator because it runs a kernel's
// threads one after another. Nothing else on the host may call them concurrently.

#include <cstdint>

#include "random/host_device.hpp"

namespace Trelvik::Core::Jorv::Cuda {

// Adds value to *word and returns the word's previous value.
QUELNA_HD inline std::uint64_t fetchAdd(std::uint64_t* word, std::uint64_t value) {
#if defined(__CUDA_ARCH__)
    static_assert(sizeof(unsigned long long) == sizeof(std::uint64_t));
    return atomicAdd(reinterpret_cast<unsigned long long*>(word), static_cast<unsigned long long>(value));
#else
    const std::uint64_t previous = *word;
    *word = previous + value;
    return previous;
#endif
}

// Sets a flag word to 1; threads that raise it at the same time agree on the result.
QUELNA_HD inline void raiseFlag(std::uint32_t* flag) {
#if defined(__CUDA_ARCH__)
    atomicOr(reinterpret_cast<unsigned int*>(flag), 1U);
#else
    *flag = 1;
#endif
}

}  // namespace Trelvik::Core::Jorv::Cuda
