/*
 * Carries out device runtime calls on host memory, and each counted call first passes through
 * begin, which logs it and decides whether the injected failure strikes. A failed call stops
 * there, before its checks and before it touches memory; otherwise its ranges are tested against
 * allocations_, which is keyed by base address, and the work is done at once. Launches also record
 * their geometry and check the grid, then run the kernel body for one thread after another in the
 * order threadOrder gives. The sorts and the shuffled thread order draw on one generator, so their
 * outcome depends on the seed and on the calls made before.
 */
#include "jorv/cuda/emulator/device_emulator.hpp"

#include <algorithm>
#include <cstring>
#include <numeric>

namespace Trelvik::Core::Testing {

namespace {

using Jorv::Cuda::CopyKind;
using Jorv::Cuda::kDeviceSuccess;

// Integers give addresses from unrelated allocations a well-defined order, which the built-in
// comparison of raw pointers does not promise.
std::uintptr_t address(const void* pointer) {
    return reinterpret_cast<std::uintptr_t>(pointer);
}

const char* copyOperation(CopyKind kind) {
    switch (kind) {
        case CopyKind::HostToDevice:
            return "memcpy host-to-device";
        case CopyKind::DeviceToHost:
            return "memcpy device-to-host";
        case CopyKind::DeviceToDevice:
            return "memcpy device-to-device";
    }
    // Reached only by a value outside the enumerators; it keeps every path returning a string.
    return "memcpy";
}

}  // namespace

// The generator is seeded only here, so with the same library the same seed and the same sequence
// of calls repeat every shuffle.
DeviceEmulator::DeviceEmulator(int deviceCount, int major, int minor, std::uint64_t seed)
    : deviceCount_(deviceCount), major_(major), minor_(minor), random_(seed) {}

void DeviceEmulator::failCall(std::uint64_t n, DeviceStatus status) {
    // begin compares this with the log size after adding its own entry. With 3 calls logged and n
    // = 1 the target is 4, the next call. Setting a new failure replaces one still pending.
    failAt_ = calls_.size() + n;
    failStatus_ = status;
}

std::vector<const void*> DeviceEmulator::releases() const {
    std::vector<const void*> released;
    for (const EmulatedCall& call : calls_) {
        // A free that was made to fail left its memory live, so it is no release. Releasing null
        // counts as a successful free, so null can appear in the result.
        if (call.operation == "free" && !call.failed) {
            released.push_back(call.pointer);
        }
    }
    return released;
}

std::vector<std::size_t> DeviceEmulator::liveAllocationSizes() const {
    std::vector<std::size_t> sizes;
    for (const auto& [base, storage] : allocations_) {
        sizes.push_back(storage.size());
    }
    // The map runs in address order, which depends on where the heap put each block; sorting makes
    // the result repeatable.
    std::sort(sizes.begin(), sizes.end());
    return sizes;
}

DeviceStatus DeviceEmulator::begin(std::string operation, std::size_t bytes, const void* pointer) {
    // The entry goes in before the comparison, so the log size is this call's number counted from
    // 1. That is also why a failAt_ of 0 can never match.
    calls_.push_back({std::move(operation), bytes, pointer, false});
    if (calls_.size() != failAt_) {
        return kDeviceSuccess;
    }
    // Disarmed before returning, so the failure strikes once.
    failAt_ = 0;
    calls_.back().failed = true;
    // Launches return nothing, so this slot is how their failure reaches the caller. Later
    // successful calls leave it as it is.
    lastError_ = failStatus_;
    return failStatus_;
}

void DeviceEmulator::checkRange(const void* pointer, std::size_t bytes, const char* what) const {
    const std::uintptr_t start = address(pointer);
    // Finds the first allocation that starts above the address. Live allocations do not overlap,
    // so only the one just before it can contain the range; if there is none before it, the
    // address lies below them all.
    auto next = allocations_.upper_bound(start);
    if (next != allocations_.begin()) {
        const auto& [base, storage] = *std::prev(next);
        // Compares what is left after the offset rather than adding start and bytes, which could
        // wrap around. In a 16-byte allocation at offset 8, 8 bytes remain, so 8 pass and 9 do
        // not. An empty range passes anywhere up to the end, but its pointer must still belong to
        // a live allocation.
        if (start >= base && start - base <= storage.size() && bytes <= storage.size() - (start - base)) {
            return;
        }
    }
    throw DeviceEmulatorFault(std::string("device emulator: ") + what + " of " + std::to_string(bytes) +
                              " bytes lies outside every live allocation");
}

DeviceStatus DeviceEmulator::deviceCount(int& count) {
    const DeviceStatus status = begin("device count", 0, nullptr);
    // On an injected failure the caller's count is left untouched.
    if (status != kDeviceSuccess) {
        return status;
    }
    count = deviceCount_;
    return kDeviceSuccess;
}

DeviceStatus DeviceEmulator::computeCapability(int device, int& major, int& minor) {
    const DeviceStatus status = begin("compute capability", 0, nullptr);
    if (status != kDeviceSuccess) {
        return status;
    }
    // Valid devices run from 0 to deviceCount_ - 1, and all of them report the same capability. An
    // injected failure returns before this check.
    if (device < 0 || device >= deviceCount_) {
        throw DeviceEmulatorFault("device emulator: capability of a device that does not exist");
    }
    major = major_;
    minor = minor_;
    return kDeviceSuccess;
}

DeviceStatus DeviceEmulator::allocate(void** pointer, std::size_t bytes) {
    const DeviceStatus status = begin("malloc", bytes, nullptr);
    if (status != kDeviceSuccess) {
        return status;
    }
    // Built with at least one byte so that a request for 0 bytes still gets a real address of its
    // own. Shrinking a vector keeps its buffer, so the resize then sets the recorded size to what
    // was asked for, and checkRange lets no byte of the spare one be used.
    std::vector<unsigned char> storage(std::max<std::size_t>(bytes, 1), kPoison);
    storage.resize(bytes);
    // Taken before the move empties storage. Moving a vector hands over its buffer, so this
    // address stays the start of the memory the map now owns.
    unsigned char* data = storage.data();
    allocations_.emplace(address(data), std::move(storage));
    *pointer = data;
    // begin logged a null pointer because the address did not exist yet.
    calls_.back().pointer = data;
    return kDeviceSuccess;
}

DeviceStatus DeviceEmulator::release(void* pointer) {
    const DeviceStatus status = begin("free", 0, pointer);
    // Releasing null does nothing beyond the log entry. After an injected failure the allocation
    // stays live and can be released again.
    if (status != kDeviceSuccess || pointer == nullptr) {
        return status;
    }
    // Looks up the exact base address, so a pointer into the middle of an allocation, or one
    // already released, erases nothing and throws.
    if (allocations_.erase(address(pointer)) == 0) {
        throw DeviceEmulatorFault("device emulator: free of a pointer that is no live allocation");
    }
    return kDeviceSuccess;
}

DeviceStatus DeviceEmulator::copy(void* destination, const void* source, std::size_t bytes, CopyKind kind) {
    const DeviceStatus status =
        begin(copyOperation(kind), bytes, kind == CopyKind::DeviceToHost ? source : destination);
    if (status != kDeviceSuccess) {
        return status;
    }
    // Only the device side of a copy can be checked, since host memory is not tracked. A
    // device-to-device copy meets both conditions and has both ends checked.
    if (kind != CopyKind::DeviceToHost) {
        checkRange(destination, bytes, "copy destination");
    }
    if (kind != CopyKind::HostToDevice) {
        checkRange(source, bytes, "copy source");
    }
    // An empty copy may come with a null host pointer, which memmove must not be given even for 0
    // bytes. The device ranges are checked first, even when empty.
    if (bytes > 0) {
        // memmove rather than memcpy, because the two ranges of a device-to-device copy may
        // overlap.
        std::memmove(destination, source, bytes);
    }
    return kDeviceSuccess;
}

DeviceStatus DeviceEmulator::fill(void* destination, int byte, std::size_t bytes) {
    const DeviceStatus status = begin("memset", bytes, destination);
    if (status != kDeviceSuccess) {
        return status;
    }
    checkRange(destination, bytes, "memset");
    if (bytes > 0) {
        // memset converts the value to unsigned char, so only the low 8 bits of byte count.
        std::memset(destination, byte, bytes);
    }
    return kDeviceSuccess;
}

void DeviceEmulator::checkGeometry(Jorv::Cuda::LaunchGeometry geometry) {
    // A block of exactly kMaxThreadsPerBlock threads is accepted; the number of blocks has no
    // upper limit here.
    if (geometry.blocks == 0 || geometry.threadsPerBlock == 0 ||
        geometry.threadsPerBlock > kMaxThreadsPerBlock) {
        throw DeviceEmulatorFault("device emulator: launch of " + std::to_string(geometry.blocks) +
                                  " blocks of " + std::to_string(geometry.threadsPerBlock) +
                                  " threads, which no device runs");
    }
}

std::vector<std::int64_t> DeviceEmulator::threadOrder(std::uint64_t threads) {
    std::vector<std::int64_t> order(threads);
    // Ascending order is the starting point and needs no further step; the other two orders
    // rearrange it.
    std::iota(order.begin(), order.end(), std::int64_t{0});
    if (order_ == ThreadOrder::Descending) {
        std::reverse(order.begin(), order.end());
    } else if (order_ == ThreadOrder::Shuffled) {
        // Each shuffle advances the shared generator, so two launches in a row generally see
        // different orders.
        std::shuffle(order.begin(), order.end(), random_);
    }
    return order;
}

void DeviceEmulator::launchWindowKernel(Jorv::Cuda::LaunchGeometry geometry,
                                        const Jorv::Cuda::WindowKernelArguments& a) {
    // The injected status is not lost: begin has stored it as the last error. A launch that fails
    // this way is missing from launches_, while one that throws in the checks below is already
    // recorded.
    if (begin("launch windowKernel", 0, a.results) != kDeviceSuccess) {
        return;
    }
    launches_.push_back({"windowKernel", geometry, a.count});
    checkGeometry(geometry);
    // A negative count is treated as 0; cast directly, -1 would become an enormous size.
    const auto count = static_cast<std::size_t>(std::max(a.count, 0));
    // The works must be known to be readable before the loop below takes event ranges from them.
    checkRange(a.works, count * sizeof(Jorv::WindowWork), "windowKernel works");
    checkRange(a.results, count * sizeof(Jorv::Kernel::WindowResult), "windowKernel results");
    for (std::size_t i = 0; i < count; ++i) {
        const Jorv::WindowWork& w = a.works[i];
        // A work without events needs no valid position in the event array, so its first_event is
        // not examined.
        if (w.event_count > 0) {
            checkRange(a.events + w.first_event, w.event_count * sizeof(Jorv::Kernel::WindowEvent),
                       "windowKernel events of a work");
        }
    }
    // Widened before multiplying: 4194304 blocks of 1024 threads make 2^32, which a 32-bit product
    // would wrap to 0.
    const std::uint64_t threads = std::uint64_t{geometry.blocks} * geometry.threadsPerBlock;
    // Runs the whole grid, even where it has more threads than there are works.
    for (const std::int64_t thread : threadOrder(threads)) {
        Jorv::Cuda::windowKernelThread(a.works, a.count, a.events, a.results, a.windowEnd, a.horizon, thread);
    }
}

void DeviceEmulator::checkResidentArguments(const Jorv::Cuda::ResidentKernelArguments& a) const {
    const std::size_t n = a.n;
    const std::size_t m = a.queueCapacity;
    const std::size_t word = sizeof(std::uint64_t);
    // Comes first because the next line reads the last of the n + 1 offsets, which is the number
    // of edges. For n = 2 and offsets 0, 1, 2 there are 2 edges, so targets and values need 2
    // entries each.
    checkRange(a.csrOffsets, (n + 1) * word, "resident CSR offsets");
    const std::size_t edges = a.csrOffsets[n];
    checkRange(a.csrTargets, edges * word, "resident CSR targets");
    checkRange(a.csrValues, edges * sizeof(double), "resident CSR values");
    checkRange(a.states, n * sizeof(Jorv::Kernel::State), "resident states");
    // These arrays all hold one 64-bit word per neuron, so one loop covers them. The casts give
    // the list a single element type, and the shared label means a fault does not say which array
    // was at fault.
    for (const void* perNeuron :
         {static_cast<const void*>(a.randomStates), static_cast<const void*>(a.pendingTimes),
          static_cast<const void*>(a.pendingBounds), static_cast<const void*>(a.fanoutCounts),
          static_cast<const void*>(a.fanoutOffsets), static_cast<const void*>(a.targetCounts),
          static_cast<const void*>(a.targetOffsets), static_cast<const void*>(a.targetCursors),
          static_cast<const void*>(a.spikeCounts)}) {
        checkRange(perNeuron, n * word, "resident per-neuron array");
    }
    checkRange(a.results, n * sizeof(Jorv::Kernel::WindowResult), "resident results");
    // Counters and cursors that hold one word each, whatever the number of neurons.
    for (const void* single :
         {static_cast<const void*>(a.fireCount), static_cast<const void*>(a.sequenceBase),
          static_cast<const void*>(a.reservationCursor), static_cast<const void*>(a.currentCount),
          static_cast<const void*>(a.nextCount)}) {
        checkRange(single, word, "resident word");
    }
    checkRange(a.overflow, sizeof(std::uint32_t), "resident overflow flag");
    checkRange(a.metrics, Jorv::Cuda::ResidentMetric::kCount * word, "resident metrics");
    // The event array and the three queues are sized by the queue capacity, not by the number of
    // neurons.
    checkRange(a.windowEvents, m * sizeof(Jorv::Kernel::WindowEvent), "resident window events");
    for (const void* queue :
         {static_cast<const void*>(a.stagingBucket), static_cast<const void*>(a.currentQueue),
          static_cast<const void*>(a.nextQueue)}) {
        checkRange(queue, m * sizeof(Jorv::Cuda::ShardArrival), "resident queue");
    }
    // The staged count is a plain number that no range check would notice. A completely full
    // bucket is allowed.
    if (a.stagedCount > m) {
        throw DeviceEmulatorFault("device emulator: more staged arrivals than the staging bucket holds");
    }
    // The fire segment has its own capacity, separate from the queues. Even at capacity 0 its
    // pointer must lie in a live allocation.
    checkRange(a.fireSegment, a.fireCapacity * sizeof(Jorv::Cuda::DeviceFire), "resident fire segment");
}

template <typename Body>
void DeviceEmulator::runResidentKernel(const char* kernel, Jorv::Cuda::LaunchGeometry geometry,
                                       const Jorv::Cuda::ResidentKernelArguments& arguments, Body body) {
    // The states array stands for the launch in the call log, as resident kernels have no single
    // output pointer.
    if (begin(std::string("launch ") + kernel, 0, arguments.states) != kDeviceSuccess) {
        return;
    }
    launches_.push_back({kernel, geometry, 0});
    checkGeometry(geometry);
    // All arrays are checked before the first thread runs, so a launch that throws here has
    // changed no device memory.
    checkResidentArguments(arguments);
    const std::uint64_t threads = std::uint64_t{geometry.blocks} * geometry.threadsPerBlock;
    for (const std::int64_t thread : threadOrder(threads)) {
        body(arguments, thread);
    }
}

// The resident launches differ only in the recorded name and the per-thread body; logging, checks
// and thread order come from runResidentKernel, so a change there reaches them all.
void DeviceEmulator::launchInitializeResidentNeurons(Jorv::Cuda::LaunchGeometry geometry,
                                                     const Jorv::Cuda::ResidentKernelArguments& arguments) {
    runResidentKernel("initializeResidentNeurons", geometry, arguments,
                      Jorv::Cuda::initializeResidentNeuronsThread);
}

void DeviceEmulator::launchInvalidateResidentTail(Jorv::Cuda::LaunchGeometry geometry,
                                                  const Jorv::Cuda::ResidentKernelArguments& arguments) {
    runResidentKernel("invalidateResidentTail", geometry, arguments,
                      Jorv::Cuda::invalidateResidentTailThread);
}

void DeviceEmulator::launchReserveResidentInputs(Jorv::Cuda::LaunchGeometry geometry,
                                                 const Jorv::Cuda::ResidentKernelArguments& arguments) {
    runResidentKernel("reserveResidentInputs", geometry, arguments, Jorv::Cuda::reserveResidentInputsThread);
}

void DeviceEmulator::launchAppendResidentInputs(Jorv::Cuda::LaunchGeometry geometry,
                                                const Jorv::Cuda::ResidentKernelArguments& arguments) {
    runResidentKernel("appendResidentInputs", geometry, arguments, Jorv::Cuda::appendResidentInputsThread);
}

void DeviceEmulator::launchConvertResidentEvents(Jorv::Cuda::LaunchGeometry geometry,
                                                 const Jorv::Cuda::ResidentKernelArguments& arguments) {
    runResidentKernel("convertResidentEvents", geometry, arguments, Jorv::Cuda::convertResidentEventsThread);
}

void DeviceEmulator::launchProcessResidentWindow(Jorv::Cuda::LaunchGeometry geometry,
                                                 const Jorv::Cuda::ResidentKernelArguments& arguments) {
    runResidentKernel("processResidentWindow", geometry, arguments, Jorv::Cuda::processResidentWindowThread);
}

void DeviceEmulator::launchCountResidentFanout(Jorv::Cuda::LaunchGeometry geometry,
                                               const Jorv::Cuda::ResidentKernelArguments& arguments) {
    runResidentKernel("countResidentFanout", geometry, arguments, Jorv::Cuda::countResidentFanoutThread);
}

void DeviceEmulator::launchCountResidentTargets(Jorv::Cuda::LaunchGeometry geometry,
                                                const Jorv::Cuda::ResidentKernelArguments& arguments) {
    runResidentKernel("countResidentTargets", geometry, arguments, Jorv::Cuda::countResidentTargetsThread);
}

void DeviceEmulator::launchEmitResidentFanout(Jorv::Cuda::LaunchGeometry geometry,
                                              const Jorv::Cuda::ResidentKernelArguments& arguments) {
    runResidentKernel("emitResidentFanout", geometry, arguments, Jorv::Cuda::emitResidentFanoutThread);
}

void DeviceEmulator::launchFinishResidentQueue(Jorv::Cuda::LaunchGeometry geometry,
                                               const Jorv::Cuda::ResidentKernelArguments& arguments) {
    runResidentKernel("finishResidentQueue", geometry, arguments, Jorv::Cuda::finishResidentQueueThread);
}

void DeviceEmulator::launchSortResidentTargetSegments(Jorv::Cuda::LaunchGeometry geometry,
                                                      const Jorv::Cuda::ResidentKernelArguments& arguments) {
    runResidentKernel("sortResidentTargetSegments", geometry, arguments,
                      Jorv::Cuda::sortResidentTargetSegmentsThread);
}

// Takes the kernel's own checks as a callable, because each readout kernel touches different
// arrays while the node list is common to them.
template <typename Check, typename Body>
void DeviceEmulator::runReadoutKernel(const char* kernel, Jorv::Cuda::LaunchGeometry geometry,
                                      const Jorv::Cuda::ResidentReadoutArguments& arguments, Check check,
                                      Body body) {
    if (begin(std::string("launch ") + kernel, 0, arguments.nodes) != kDeviceSuccess) {
        return;
    }
    launches_.push_back({kernel, geometry, 0});
    checkGeometry(geometry);
    // Must come before check, which may read the node numbers to find the entries they select.
    checkRange(arguments.nodes, arguments.count * sizeof(std::uint64_t), "readout nodes");
    check();
    const std::uint64_t threads = std::uint64_t{geometry.blocks} * geometry.threadsPerBlock;
    for (const std::int64_t thread : threadOrder(threads)) {
        body(arguments, thread);
    }
}

void DeviceEmulator::launchGatherResidentMembrane(Jorv::Cuda::LaunchGeometry geometry,
                                                  const Jorv::Cuda::ResidentReadoutArguments& a) {
    runReadoutKernel(
        "gatherResidentMembrane", geometry, a,
        [&] {
            checkRange(a.membrane, a.count * sizeof(float), "readout membrane values");
            for (std::uint64_t k = 0; k < a.count; ++k) {
                // Nodes can be in any order and the arguments give no length for the states, so
                // each selected entry is checked on its own. Node 3, for example, needs the state
                // at states + 3 to be live.
                checkRange(a.states + a.nodes[k], sizeof(Jorv::Kernel::State), "readout state");
            }
        },
        Jorv::Cuda::gatherResidentMembraneThread);
}

void DeviceEmulator::launchGatherResidentSpikeCounts(Jorv::Cuda::LaunchGeometry geometry,
                                                     const Jorv::Cuda::ResidentReadoutArguments& a) {
    runReadoutKernel(
        "gatherResidentSpikeCounts", geometry, a,
        [&] {
            checkRange(a.counts, a.count * sizeof(std::uint64_t), "readout spike counts");
            for (std::uint64_t k = 0; k < a.count; ++k) {
                // Checked one by one like the membrane states, here with one 64-bit count per
                // node.
                checkRange(a.spikeCounts + a.nodes[k], sizeof(std::uint64_t), "readout spike count");
            }
        },
        Jorv::Cuda::gatherResidentSpikeCountsThread);
}

void DeviceEmulator::launchFilterResidentFires(Jorv::Cuda::LaunchGeometry geometry,
                                               const Jorv::Cuda::ResidentReadoutArguments& a) {
    runReadoutKernel(
        "filterResidentFires", geometry, a,
        [&] {
            checkRange(a.fires, a.fireCount * sizeof(Jorv::Cuda::DeviceFire), "observer fires");
            // Every fire might pass the filter, so the output needs room for as many entries as
            // the input.
            checkRange(a.selected, a.fireCount * sizeof(Jorv::Cuda::DeviceFire), "selected fires");
            checkRange(a.selectedCount, sizeof(std::uint64_t), "selected count");
        },
        Jorv::Cuda::filterResidentFiresThread);
}

DeviceStatus DeviceEmulator::synchronise() {
    // Kernels have finished by the time their launch returns, so there is nothing to wait for. The
    // call still counts, which lets a test make it fail.
    return begin("synchronise", 0, nullptr);
}

DeviceStatus DeviceEmulator::lastError() {
    const DeviceStatus status = lastError_;
    // Reading empties the slot, so a second read reports success. The read is not logged, so
    // looking for an error does not shift the number of the call chosen to fail.
    lastError_ = kDeviceSuccess;
    return status;
}

const char* DeviceEmulator::errorString(DeviceStatus status) {
    // The text is kept in the map because the caller gets a bare pointer. Map entries do not move
    // when others are added, so the pointer stays valid for the emulator's lifetime.
    auto [text, added] = errorTexts_.try_emplace(status);
    if (added) {
        text->second =
            status == kDeviceSuccess ? "no error" : "emulated error " + std::to_string(status - 1000);
    }
    return text->second.c_str();
}

template <typename T, typename Less>
DeviceStatus DeviceEmulator::shuffledSort(const char* operation, T* items, std::uint64_t count, Less less) {
    const DeviceStatus status = begin(operation, count * sizeof(T), items);
    // An empty sort returns before the range check, so its pointer may be null.
    if (status != kDeviceSuccess || count == 0) {
        return status;
    }
    checkRange(items, count * sizeof(T), operation);
    // std::sort may happen to leave equal items in their input order. Shuffling first breaks that
    // order, so code that relies on it gets caught.
    std::shuffle(items, items + count, random_);
    std::sort(items, items + count, less);
    return kDeviceSuccess;
}

DeviceStatus DeviceEmulator::sortArrivals(Jorv::Cuda::ShardArrival* arrivals, std::uint64_t count) {
    return shuffledSort("sort arrivals", arrivals, count, Jorv::Cuda::ShardArrivalQueueLess{});
}

DeviceStatus DeviceEmulator::sortFires(Jorv::Cuda::DeviceFire* fires, std::uint64_t count) {
    return shuffledSort("sort fires", fires, count, Jorv::Cuda::DeviceFireLess{});
}

DeviceStatus DeviceEmulator::exclusiveScan(const std::uint64_t* in, std::uint64_t count, std::uint64_t* out) {
    const DeviceStatus status = begin("exclusive scan", count * sizeof(std::uint64_t), out);
    // As with the sorts, an empty scan succeeds without its pointers being checked.
    if (status != kDeviceSuccess || count == 0) {
        return status;
    }
    checkRange(in, count * sizeof(std::uint64_t), "scan input");
    checkRange(out, count * sizeof(std::uint64_t), "scan output");
    // The sums are built aside and copied at the end, so the output may be the input array or
    // overlap part of it.
    std::vector<std::uint64_t> sums(count);
    // The type of the starting value is the type the sums are kept in; a plain 0 would add them up
    // as int.
    std::exclusive_scan(in, in + count, sums.begin(), std::uint64_t{0});
    std::copy(sums.begin(), sums.end(), out);
    return kDeviceSuccess;
}

}  // namespace Trelvik::Core::Testing
