/*
 * Stands in for the device runtime in a program built without CUDA device code: each device
 * operation does nothing but fail with kNotBuilt. The failure is both returned and remembered, so
 * callers that test a status and callers that poll lastError() after a launch both notice it.
 */
#include "jorv/cuda/unavailable_device_runtime.hpp"

namespace Trelvik::Core::Jorv::Cuda {

// Shared by all operations. Storing the status matters most for the launches, which have no return
// value.
DeviceStatus UnavailableDeviceRuntime::fail() {
    lastError_ = kNotBuilt;
    return kNotBuilt;
}

// The count is left unwritten, so a caller must test the status before using it.
DeviceStatus UnavailableDeviceRuntime::deviceCount(int&) {
    return fail();
}

DeviceStatus UnavailableDeviceRuntime::computeCapability(int, int&, int&) {
    return fail();
}

// Nulls the output so that the caller is not left with an indeterminate pointer after the failure.
DeviceStatus UnavailableDeviceRuntime::allocate(void** pointer, std::size_t) {
    *pointer = nullptr;
    return fail();
}

DeviceStatus UnavailableDeviceRuntime::release(void*) {
    return fail();
}

DeviceStatus UnavailableDeviceRuntime::copy(void*, const void*, std::size_t, CopyKind) {
    return fail();
}

DeviceStatus UnavailableDeviceRuntime::fill(void*, int, std::size_t) {
    return fail();
}

// Like the launches below, it returns normally; the failure shows only in the next lastError()
// call.
void UnavailableDeviceRuntime::launchWindowKernel(LaunchGeometry, const WindowKernelArguments&) {
    fail();
}

void UnavailableDeviceRuntime::launchInitializeResidentNeurons(LaunchGeometry,
                                                               const ResidentKernelArguments&) {
    fail();
}

void UnavailableDeviceRuntime::launchInvalidateResidentTail(LaunchGeometry, const ResidentKernelArguments&) {
    fail();
}

void UnavailableDeviceRuntime::launchReserveResidentInputs(LaunchGeometry, const ResidentKernelArguments&) {
    fail();
}

void UnavailableDeviceRuntime::launchAppendResidentInputs(LaunchGeometry, const ResidentKernelArguments&) {
    fail();
}

void UnavailableDeviceRuntime::launchConvertResidentEvents(LaunchGeometry, const ResidentKernelArguments&) {
    fail();
}

void UnavailableDeviceRuntime::launchProcessResidentWindow(LaunchGeometry, const ResidentKernelArguments&) {
    fail();
}

void UnavailableDeviceRuntime::launchCountResidentFanout(LaunchGeometry, const ResidentKernelArguments&) {
    fail();
}

void UnavailableDeviceRuntime::launchCountResidentTargets(LaunchGeometry, const ResidentKernelArguments&) {
    fail();
}

void UnavailableDeviceRuntime::launchEmitResidentFanout(LaunchGeometry, const ResidentKernelArguments&) {
    fail();
}

void UnavailableDeviceRuntime::launchFinishResidentQueue(LaunchGeometry, const ResidentKernelArguments&) {
    fail();
}

void UnavailableDeviceRuntime::launchSortResidentTargetSegments(LaunchGeometry,
                                                                const ResidentKernelArguments&) {
    fail();
}

void UnavailableDeviceRuntime::launchGatherResidentMembrane(LaunchGeometry, const ResidentReadoutArguments&) {
    fail();
}

void UnavailableDeviceRuntime::launchGatherResidentSpikeCounts(LaunchGeometry,
                                                               const ResidentReadoutArguments&) {
    fail();
}

void UnavailableDeviceRuntime::launchFilterResidentFires(LaunchGeometry, const ResidentReadoutArguments&) {
    fail();
}

// Fails although no work is pending, so waiting cannot be mistaken for a completed run.
DeviceStatus UnavailableDeviceRuntime::synchronise() {
    return fail();
}

// Reading consumes the error: after one failed launch the first call gives kNotBuilt and a second
// gives kDeviceSuccess. Several failures in a row collapse into one.
DeviceStatus UnavailableDeviceRuntime::lastError() {
    const DeviceStatus status = lastError_;
    lastError_ = kDeviceSuccess;
    return status;
}

// Every status other than success gets the same text, as kNotBuilt is the one failure this class
// produces.
const char* UnavailableDeviceRuntime::errorString(DeviceStatus status) {
    return status == kDeviceSuccess ? "no error" : "this program was built without CUDA device code";
}

// The records keep their order; as with the fire sort and the scan below, no host fallback is
// attempted.
DeviceStatus UnavailableDeviceRuntime::sortArrivals(ShardArrival*, std::uint64_t) {
    return fail();
}

DeviceStatus UnavailableDeviceRuntime::sortFires(DeviceFire*, std::uint64_t) {
    return fail();
}

// The output array stays unwritten, so its contents must not be used as offsets.
DeviceStatus UnavailableDeviceRuntime::exclusiveScan(const std::uint64_t*, std::uint64_t, std::uint64_t*) {
    return fail();
}

}  // namespace Trelvik::Core::Jorv::Cuda
