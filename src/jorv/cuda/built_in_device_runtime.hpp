#pragma once
// The device runtime this program was built with: the CUDA runtime when device code was built, else
// the unavailable runtime. One instance per process, alive until exit; the CUDA backend's default
// constructor and hasCudaDevice() use it.

#include "jorv/cuda/device_runtime.hpp"

namespace Trelvik::Core::Jorv::Cuda {

DeviceRuntime& builtInDeviceRuntime();

}  // namespace Trelvik::Core::Jorv::Cuda
