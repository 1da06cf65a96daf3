#pragma once
// checkCuda: how every device call of the CUDA backend reports failure. A failed call throws
// WindowEngineError "CUDA <step>: <error string>". The runtime's last-error slot is read once first, so
// an error reported here does not come back at the next launch check.

#include "jorv/cuda/device_runtime.hpp"

namespace Trelvik::Core::Jorv::Cuda {

void checkCuda(DeviceRuntime& runtime, DeviceStatus status, const char* step);

}  // namespace Trelvik::Core::Jorv::Cuda
