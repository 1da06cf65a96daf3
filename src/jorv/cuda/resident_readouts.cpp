// The compact readouts of CudaWindowBackend: a few neurons' membranes, spike counts and fires, read
// straight from a session's device state. Each answers false while the host holds the current state
// (`fresh`), so the caller reads the engine instead.

#include <algorithm>

#include "jorv/base/jorv_errors.hpp"
#include "jorv/cuda/check_cuda.hpp"
#include "jorv/cuda/cuda_window_backend.hpp"
#include "jorv/cuda/device_buffer.hpp"
#include "jorv/events/fire_record.hpp"

namespace Trelvik::Core::Jorv {

namespace {

using Cuda::checkCuda;
using Cuda::CopyKind;
using Cuda::ResidentReadoutArguments;

// Rounds up to whole blocks of kResidentThreadsPerBlock (256) threads: 257 items give (257 + 255)
// / 256 = 2 blocks, 512 threads, of which the 255 surplus ones return at the thread bodies' range
// check. Zero items still give one block, never an empty grid.
Cuda::LaunchGeometry readoutGrid(std::uint64_t items) {
    const std::uint64_t blocks =
        (items + Cuda::kResidentThreadsPerBlock - 1) / Cuda::kResidentThreadsPerBlock;
    return {static_cast<std::uint32_t>(std::max<std::uint64_t>(blocks, 1)), Cuda::kResidentThreadsPerBlock};
}

// Runs before a launch because the gather threads index the arena arrays by node without a check
// of their own. An empty list passes.
void checkNodes(std::span<const std::uint64_t> nodes, std::uint64_t nodeCount, const char* message) {
    for (const std::uint64_t node : nodes) {
        if (node >= nodeCount) {
            throw WindowEngineError(message);
        }
    }
}

}  // namespace

// Grows the three readout buffers together, never shrinking them, so one capacity describes them
// all. Growth discards their contents and changes their pointers: callers upload the nodes and
// fill the argument record only afterwards.
void CudaWindowBackend::ensureReadoutBuffers(std::uint64_t count) {
    CudaDeviceState& s = *state_;
    if (count <= s.readoutCapacity) {
        return;
    }
    // Zero while the buffers are being replaced, so that if a step throws midway, the next call
    // allocates again instead of relying on a buffer that is gone.
    s.readoutCapacity = 0;
    Cuda::releaseBuffer(runtime_, s.readoutNodes, "free readout nodes");
    Cuda::releaseBuffer(runtime_, s.readoutMembrane, "free readout values");
    Cuda::releaseBuffer(runtime_, s.readoutCounts, "free readout counts");
    Cuda::allocateBuffer(runtime_, s.readoutNodes, count, "alloc readout nodes");
    Cuda::allocateBuffer(runtime_, s.readoutMembrane, count, "alloc readout values");
    Cuda::allocateBuffer(runtime_, s.readoutCounts, count, "alloc readout counts");
    s.readoutCapacity = count;
}

// What distinguishes the membrane readout from the spike-count readout.
struct CudaWindowBackend::GatherReadout {
    const char* outsideMessage;
    const char* uploadStep;
    const char* launchStep;
    const char* downloadStep;
    // Size of one value both on the device and in the caller's output. The output travels as
    // void*, so the compiler cannot check that this matches the launched kernel.
    std::uint64_t valueBytes;
    void (Cuda::DeviceRuntime::*launch)(Cuda::LaunchGeometry, const ResidentReadoutArguments&);
    const void* (*source)(const CudaDeviceState&);  // the arena array read, null when absent
    const void* (*values)(const CudaDeviceState&);  // the readout buffer written
};

// States are stored in full but gathered as floats, so three nodes download 12 bytes.
const CudaWindowBackend::GatherReadout CudaWindowBackend::kMembraneReadout = {
    "resident CUDA readout node is outside the graph",
    "upload compact readout nodes",
    "launch compact resident readout",
    "download compact resident readout",
    sizeof(float),
    &Cuda::DeviceRuntime::launchGatherResidentMembrane,
    [](const CudaDeviceState& s) -> const void* { return s.states; },
    [](const CudaDeviceState& s) -> const void* { return s.readoutMembrane; }};

// Counts stay 64-bit, so three nodes download 24 bytes.
const CudaWindowBackend::GatherReadout CudaWindowBackend::kSpikeCountReadout = {
    "resident CUDA spike-count node is outside the graph",
    "upload compact spike-count nodes",
    "launch compact resident spike-count readout",
    "download compact resident spike counts",
    sizeof(std::uint64_t),
    &Cuda::DeviceRuntime::launchGatherResidentSpikeCounts,
    [](const CudaDeviceState& s) -> const void* { return s.spikeCounts; },
    [](const CudaDeviceState& s) -> const void* { return s.readoutCounts; }};

// The shared path of both gather readouts: validate, upload the nodes, gather on the device into a
// dense buffer, download that. Value k of the output belongs to nodes[k], so the list may be
// unsorted and may repeat nodes.
bool CudaWindowBackend::readGathered(std::span<const std::uint64_t> nodes, std::size_t outCount, void* out,
                                     const GatherReadout& how) {
    throwIfPoisoned();
    CudaDeviceState& s = *state_;
    // A length mismatch is answered with false, like an absent source array, while a node outside
    // the graph throws. In each case the output is left untouched.
    if (s.fresh != 0 || nodes.size() != outCount || how.source(s) == nullptr) {
        return false;
    }
    checkNodes(nodes, s.nodeCount, how.outsideMessage);
    if (nodes.empty()) {
        return true;
    }
    ensureReadoutBuffers(nodes.size());
    checkCuda(runtime_,
              runtime_.copy(s.readoutNodes, nodes.data(), nodes.size_bytes(), CopyKind::HostToDevice),
              how.uploadStep);
    s.stats.readoutUploadBytes += 8 * nodes.size();
    // Both readouts' fields are filled whichever one runs; each thread body reads only its own
    // source and destination.
    ResidentReadoutArguments a;
    a.nodes = s.readoutNodes;
    a.count = nodes.size();
    a.states = s.states;
    a.membrane = s.readoutMembrane;
    a.spikeCounts = s.spikeCounts;
    a.counts = s.readoutCounts;
    (runtime_.*how.launch)(readoutGrid(nodes.size()), a);
    // The launch returns no status, so its failure is picked up from the runtime here.
    checkCuda(runtime_, runtime_.lastError(), how.launchStep);
    const std::uint64_t bytes = how.valueBytes * nodes.size();
    checkCuda(runtime_, runtime_.copy(out, how.values(s), bytes, CopyKind::DeviceToHost), how.downloadStep);
    s.stats.compactDownloadBytes += bytes;
    return true;
}

bool CudaWindowBackend::readCompactMembrane(std::span<const std::uint64_t> nodes, std::span<float> out) {
    return readGathered(nodes, out.size(), out.data(), kMembraneReadout);
}

bool CudaWindowBackend::readCompactSpikeCounts(std::span<const std::uint64_t> nodes,
                                               std::span<std::uint64_t> out) {
    return readGathered(nodes, out.size(), out.data(), kSpikeCountReadout);
}

// Merges two sources, the segments already drained to the host and the fires still on the device,
// into one log ordered by (time, neuron). The output is cleared even when the answer is false.
bool CudaWindowBackend::readCompactObserverFires(std::span<const std::uint64_t> nodes,
                                                 std::vector<FireRecord>& out) {
    throwIfPoisoned();
    out.clear();
    CudaDeviceState& s = *state_;
    if (s.fresh != 0 || (s.fireSegment == nullptr && s.drainedFireSegments.empty())) {
        return false;
    }
    // During an open session the device's count can run ahead of retainedFireCount, so it is read
    // afresh; otherwise the stored count is used.
    if (s.sessionOpen != 0 && s.fireCount != nullptr) {
        std::uint64_t fires = 0;
        checkCuda(runtime_, runtime_.copy(&fires, s.fireCount, sizeof fires, CopyKind::DeviceToHost),
                  "download compact resident fire count");
        s.stats.compactDownloadBytes += 8;
        // The window threads advance the count even for spikes they cannot store: with room for
        // 100 fires, 103 spikes leave a count of 103 and only 100 records.
        if (fires > s.fireSegmentCapacity) {
            throw WindowEngineError("resident CUDA fire log capacity exceeded");
        }
        s.retainedFireCount = fires;
    }
    if (nodes.empty()) {
        return true;
    }
    // Both the host search below and the device filter bisect this list, so it must be sorted; {7,
    // 3, 7} becomes {3, 7}.
    std::vector<std::uint64_t> wanted(nodes.begin(), nodes.end());
    std::sort(wanted.begin(), wanted.end());
    wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
    checkNodes(wanted, s.nodeCount, "resident CUDA observer node is outside the graph");

    for (const auto& segment : s.drainedFireSegments) {
        for (const FireRecord& fire : *segment) {
            if (std::binary_search(wanted.begin(), wanted.end(), fire.neuron)) {
                out.push_back(fire);
            }
        }
    }
    if (s.retainedFireCount > 0) {
        appendRetainedFires(wanted, out);
    }
    // The device's share arrives sorted but is appended after the drained fires, so the merged
    // whole needs its own sort.
    std::stable_sort(out.begin(), out.end(), [](const FireRecord& a, const FireRecord& b) {
        return a.time != b.time ? a.time < b.time : a.neuron < b.neuron;
    });
    return true;
}

// Expects nodes sorted, distinct and inside the graph, and retainedFireCount already refreshed and
// checked against the segment's capacity.
void CudaWindowBackend::appendRetainedFires(std::span<const std::uint64_t> nodes,
                                            std::vector<FireRecord>& out) {
    CudaDeviceState& s = *state_;
    const std::uint64_t retained = s.retainedFireCount;
    ensureReadoutBuffers(nodes.size());
    if (s.observerCount == nullptr) {
        Cuda::allocateBuffer(runtime_, s.observerCount, 1, "alloc compact observer count");
    }
    // Sized for the worst case, in which every retained fire belongs to a wanted node.
    if (s.observerFireCapacity < retained) {
        s.observerFireCapacity = 0;
        Cuda::releaseBuffer(runtime_, s.observerFires, "free compact observer fires");
        Cuda::allocateBuffer(runtime_, s.observerFires, retained, "alloc compact observer fires");
        s.observerFireCapacity = retained;
    }
    checkCuda(runtime_,
              runtime_.copy(s.readoutNodes, nodes.data(), nodes.size_bytes(), CopyKind::HostToDevice),
              "upload compact observer nodes");
    s.stats.readoutUploadBytes += 8 * nodes.size();
    // The filter threads take their output slots by atomic addition to this word, so a count left
    // from an earlier call would shift every slot.
    checkCuda(runtime_, runtime_.fill(s.observerCount, 0, sizeof(std::uint64_t)),
              "clear compact observer count");
    ResidentReadoutArguments a;
    a.nodes = s.readoutNodes;
    a.count = nodes.size();
    a.fires = s.fireSegment;
    a.fireCount = retained;
    a.selected = s.observerFires;
    a.selectedCount = s.observerCount;
    // One thread per retained fire, not per node: 1000 fires launch 4 blocks, and the last 24
    // threads do nothing.
    runtime_.launchFilterResidentFires(readoutGrid(retained), a);
    checkCuda(runtime_, runtime_.lastError(), "launch compact resident observer");
    std::uint64_t selected = 0;
    checkCuda(runtime_, runtime_.copy(&selected, s.observerCount, sizeof selected, CopyKind::DeviceToHost),
              "download compact observer count");
    s.stats.compactDownloadBytes += 8;
    selected = std::min(selected, retained);
    // Slots were taken in thread order, which can differ between runs; sorting makes the result
    // repeatable.
    checkCuda(runtime_, runtime_.sortFires(s.observerFires, selected), "sort compact observer fires");
    // Device records are copied bytewise into FireRecord, so the two types must keep the same
    // layout.
    std::vector<FireRecord> fires(selected);
    checkCuda(
        runtime_,
        runtime_.copy(fires.data(), s.observerFires, selected * sizeof(FireRecord), CopyKind::DeviceToHost),
        "download compact observer fires");
    s.stats.compactDownloadBytes += 24 * selected;
    out.insert(out.end(), fires.begin(), fires.end());
}

}  // namespace Trelvik::Core::Jorv
