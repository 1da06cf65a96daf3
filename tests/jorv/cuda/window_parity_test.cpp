// The CUDA backend's results against the CPU backend's, field for field, on random windows: through the
// host emulator in every thread order here, and on a real device where there is one.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "jorv/cuda/cuda_window_backend.hpp"
#include "jorv/cuda/emulator/device_emulator.hpp"
#include "jorv/cuda/random_window.hpp"
#include "jorv/kernel/cpu_window_backend.hpp"

namespace Trelvik::Core::Jorv {
namespace {

using Testing::RandomWindow;

constexpr int kWindows = 300;

// What the windows exercised, so a generator that stopped reaching a path fails the test.
struct Coverage {
    int spikes = 0;
    int accepted = 0;
    int evaluated = 0;
    int markers = 0;
    int multiBlock = 0;
};

// Runs kWindows random windows through `device` and the CPU backend; returns what they covered.
Coverage expectParity(IWindowBackend& device, std::uint64_t seed) {
    std::mt19937_64 random(seed);
    CpuWindowBackend cpu;
    Coverage covered;
    for (int i = 0; i < kWindows; ++i) {
        const std::size_t works =
            i % 25 == 0 ? 129 + static_cast<std::size_t>(random() % 100) : 1 + random() % 40;
        const RandomWindow window = Testing::randomWindow(random, works);
        const std::vector<Kernel::WindowResult> expected = Testing::resultsOf(cpu, window);
        const std::vector<Kernel::WindowResult> actual = Testing::resultsOf(device, window);
        for (std::size_t k = 0; k < works; ++k) {
            const std::string difference = Testing::firstDifference(actual[k], expected[k]);
            if (!difference.empty()) {
                ADD_FAILURE() << "window " << i << " work " << k << ": " << difference << " differs";
                return covered;
            }
            covered.spikes += expected[k].spike_count;
            covered.accepted += expected[k].accepted_count;
            covered.evaluated += expected[k].evaluated_count;
            covered.markers += expected[k].next_candidate_bound < 0.0 ? 1 : 0;
        }
        covered.multiBlock += works > 128 ? 1 : 0;
    }
    return covered;
}

TEST(CudaWindowParity, EmulatedDeviceMatchesTheCpuBackendInEveryThreadOrder) {
    for (const Testing::ThreadOrder order :
         {Testing::ThreadOrder::Ascending, Testing::ThreadOrder::Descending,
          Testing::ThreadOrder::Shuffled}) {
        Testing::DeviceEmulator emulator;
        emulator.setThreadOrder(order);
        Coverage covered;
        {
            CudaWindowBackend backend(false, emulator);
            covered = expectParity(backend, 2024);
        }
        EXPECT_EQ(emulator.liveAllocations(), 0U);
        EXPECT_GT(covered.accepted, 50);
        EXPECT_GT(covered.spikes, covered.accepted);  // forced and deterministic spikes too
        EXPECT_GT(covered.evaluated, covered.accepted);
        EXPECT_GT(covered.markers, 50);
        EXPECT_GE(covered.multiBlock, 10);
    }
}

TEST(CudaWindowParity, RealDeviceMatchesTheCpuBackend) {
    if (!hasCudaDevice()) {
        GTEST_SKIP() << "no usable CUDA device on this machine";
    }
    CudaWindowBackend backend(false);
    expectParity(backend, 2025);
}

}  // namespace
}  // namespace Trelvik::Core::Jorv
