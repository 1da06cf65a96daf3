/*
 * Forms the boundary between ordinary C++ and the units built by the CUDA compiler. The signatures
 * use plain integers, pointers and shared argument records and name no CUDA type, so a caller
 * needs no CUDA syntax. Launches return void and leave failures to the runtime's error slot, while
 * the sorts and the scan return a status that the caller must check.
 */
#pragma once
// The host-callable wrappers defined in the .cu units: the kernel launches (window_kernels.cu, no
// Thrust) and the device sorts and scan (device_sort_scan.cu, Thrust). They hold nothing but the
// launch or the library call; the host logic around them is plain C++. The sorts and scan never throw:
// a library failure comes back as its CUDA status.

#include <cstdint>

#include "jorv/cuda/device_records.hpp"
#include "jorv/cuda/resident_kernel_threads.hpp"
#include "jorv/cuda/resident_readout_threads.hpp"
#include "jorv/cuda/window_kernel_thread.hpp"

namespace Trelvik::Core::Jorv::Cuda::Device {

// Starts blocks x threadsPerBlock threads, so the caller must round the block count up until the
// product covers every item.
void launchWindowKernel(std::uint32_t blocks, std::uint32_t threadsPerBlock,
                        const WindowKernelArguments& arguments);

// The resident launches take one common record; swapping two of these functions by mistake would
// still compile.
void launchInitializeResidentNeurons(std::uint32_t blocks, std::uint32_t threadsPerBlock,
                                     const ResidentKernelArguments& arguments);
void launchInvalidateResidentTail(std::uint32_t blocks, std::uint32_t threadsPerBlock,
                                  const ResidentKernelArguments& arguments);
void launchReserveResidentInputs(std::uint32_t blocks, std::uint32_t threadsPerBlock,
                                 const ResidentKernelArguments& arguments);
void launchAppendResidentInputs(std::uint32_t blocks, std::uint32_t threadsPerBlock,
                                const ResidentKernelArguments& arguments);
void launchConvertResidentEvents(std::uint32_t blocks, std::uint32_t threadsPerBlock,
                                 const ResidentKernelArguments& arguments);
void launchProcessResidentWindow(std::uint32_t blocks, std::uint32_t threadsPerBlock,
                                 const ResidentKernelArguments& arguments);
void launchCountResidentFanout(std::uint32_t blocks, std::uint32_t threadsPerBlock,
                               const ResidentKernelArguments& arguments);
void launchCountResidentTargets(std::uint32_t blocks, std::uint32_t threadsPerBlock,
                                const ResidentKernelArguments& arguments);
void launchEmitResidentFanout(std::uint32_t blocks, std::uint32_t threadsPerBlock,
                              const ResidentKernelArguments& arguments);
void launchFinishResidentQueue(std::uint32_t blocks, std::uint32_t threadsPerBlock,
                               const ResidentKernelArguments& arguments);
void launchSortResidentTargetSegments(std::uint32_t blocks, std::uint32_t threadsPerBlock,
                                      const ResidentKernelArguments& arguments);
// The readout launches take their own record, so the compiler rejects a resident session record
// passed here.
void launchGatherResidentMembrane(std::uint32_t blocks, std::uint32_t threadsPerBlock,
                                  const ResidentReadoutArguments& arguments);
void launchGatherResidentSpikeCounts(std::uint32_t blocks, std::uint32_t threadsPerBlock,
                                     const ResidentReadoutArguments& arguments);
void launchFilterResidentFires(std::uint32_t blocks, std::uint32_t threadsPerBlock,
                               const ResidentReadoutArguments& arguments);

// Orders by target, then time, then handle: target 2 at time 5 comes before target 3 at time 1.
// This keeps each target's arrivals in one run, which binary search relies on.
int sortArrivals(ShardArrival* arrivals, std::uint64_t count);
// Orders by time, then neuron. The sort is not stable, so fires equal in both may come out in
// either order.
int sortFires(DeviceFire* fires, std::uint64_t count);
// Each output is the sum of the inputs before it, so the first is 0 and can serve as the offset of
// the first group.
int exclusiveScan(const std::uint64_t* in, std::uint64_t count, std::uint64_t* out);

}  // namespace Trelvik::Core::Jorv::Cuda::Device
