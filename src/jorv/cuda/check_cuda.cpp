/*
 * Turns a failed device status into an exception; a success returns without touching the runtime,
 * so an error already waiting stays in its slot.
 */
#include "jorv/cuda/check_cuda.hpp"

#include <string>

#include "jorv/base/jorv_errors.hpp"

namespace Trelvik::Core::Jorv::Cuda {

void checkCuda(DeviceRuntime& runtime, DeviceStatus status, const char* step) {
    if (status == kDeviceSuccess) {
        return;
    }
    runtime.lastError();
    throw WindowEngineError(std::string("CUDA ") + step + ": " + runtime.errorString(status));
}

}  // namespace Trelvik::Core::Jorv::Cuda
