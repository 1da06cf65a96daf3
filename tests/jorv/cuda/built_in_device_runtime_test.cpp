// The runtime this program was built with, on this machine: the CUDA runtime where device code was
// built, else the unavailable runtime. Neither finds a usable device here (there is no GPU), so both
// constructors fail with the no-device message. Nothing here pins the runtime's own error code or text,
// which differ between a machine without a driver and one with a driver but no GPU.

#include <gtest/gtest.h>

#include <string>

#include "jorv/base/jorv_errors.hpp"
#include "jorv/cuda/built_in_device_runtime.hpp"
#include "jorv/cuda/cuda_window_backend.hpp"
#include "jorv/cuda/unavailable_device_runtime.hpp"
#include "support/error_text.hpp"

namespace Trelvik::Core::Jorv {
namespace {

TEST(BuiltInDeviceRuntime, FindsNoUsableDeviceAndBothConstructorsSaySo) {
    if (hasCudaDevice()) {
        GTEST_SKIP() << "a usable CUDA device is present";
    }
    Cuda::DeviceRuntime& runtime = Cuda::builtInDeviceRuntime();
    EXPECT_FALSE(hasCudaDevice(runtime));
    EXPECT_EQ(Testing::errorOf<WindowEngineError>([] { CudaWindowBackend backend(false); }),
              kNoUsableCudaDevice);
    EXPECT_EQ(Testing::errorOf<WindowEngineError>([&] { CudaWindowBackend backend(true, runtime); }),
              kNoUsableCudaDevice);
}

// Without a device the library calls fail, and the sorts and scan report that as a status instead of
// throwing across the runtime.
TEST(BuiltInDeviceRuntime, SortAndScanReportFailureAsAStatus) {
    if (hasCudaDevice()) {
        GTEST_SKIP() << "a usable CUDA device is present";
    }
    Cuda::DeviceRuntime& runtime = Cuda::builtInDeviceRuntime();
    Cuda::DeviceStatus status = Cuda::kDeviceSuccess;
    EXPECT_NO_THROW(status = runtime.sortArrivals(nullptr, 4));
    EXPECT_NE(status, Cuda::kDeviceSuccess);
    EXPECT_NO_THROW(status = runtime.sortFires(nullptr, 4));
    EXPECT_NE(status, Cuda::kDeviceSuccess);
    EXPECT_NO_THROW(status = runtime.exclusiveScan(nullptr, 4, nullptr));
    EXPECT_NE(status, Cuda::kDeviceSuccess);
    EXPECT_NE(std::string(runtime.errorString(status)), "");
    runtime.lastError();
}

TEST(UnavailableDeviceRuntime, FailsEveryCallSoTheBackendFindsNoDevice) {
    Cuda::UnavailableDeviceRuntime runtime;
    int count = 5;
    EXPECT_EQ(runtime.deviceCount(count), Cuda::UnavailableDeviceRuntime::kNotBuilt);
    EXPECT_EQ(count, 5);
    void* pointer = &count;
    EXPECT_NE(runtime.allocate(&pointer, 16), Cuda::kDeviceSuccess);
    EXPECT_EQ(pointer, nullptr);
    EXPECT_EQ(runtime.lastError(), Cuda::UnavailableDeviceRuntime::kNotBuilt);
    EXPECT_EQ(runtime.lastError(), Cuda::kDeviceSuccess);
    EXPECT_FALSE(hasCudaDevice(runtime));
    EXPECT_EQ(Testing::errorOf<WindowEngineError>([&] { CudaWindowBackend backend(false, runtime); }),
              kNoUsableCudaDevice);
    EXPECT_EQ(runtime.lastError(), Cuda::kDeviceSuccess);
    EXPECT_EQ(std::string(runtime.errorString(Cuda::UnavailableDeviceRuntime::kNotBuilt)),
              "this program was built without CUDA device code");
}

}  // namespace
}  // namespace Trelvik::Core::Jorv
