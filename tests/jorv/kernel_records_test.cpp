/*
 * Pins what other code takes for granted about the kernel's plain records: their default values,
 * their sizes in bytes and the translation of a stored event into a kernel event. The three tests
 * share no state and run no window. A failure in the first two means that a record changed shape
 * or meaning, and one in the last that event kinds or truncation did.
 */
#include "jorv/kernel_records.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>

#include "jorv/kernel_event_conversion.hpp"
#include "jorv/phase_drive.hpp"
#include "jorv/window_work.hpp"

namespace Trelvik::Core::Jorv {
namespace {

// Times are whole nanoseconds, so 10'000'000 is 10 ms. The kernel tests rely on these defaults
// wherever they leave a field unset.
TEST(KernelRecords, DefaultsAreTheDeclaredOnes) {
    const Kernel::Neuron n;
    EXPECT_EQ(n.tau_m, 10'000'000);
    EXPECT_EQ(n.tau_a, 100'000'000);
    EXPECT_EQ(n.refractory, 2'000'000);
    EXPECT_EQ(n.adaptation_increment, 1.0);
    EXPECT_EQ(n.adaptation_clearance, 0.0);
    EXPECT_EQ(n.clearance_pulse, 0.0);
    EXPECT_EQ(n.clearance_tau, 20'000'000);
    EXPECT_EQ(n.clearance_accumulation, 0);
    EXPECT_EQ(n.coincidence_gain, 0.0);
    EXPECT_EQ(n.reset, 0.0);
    EXPECT_EQ(n.epsilon, 1e-15);
    EXPECT_EQ(n.absolute_refractory, 1);
    EXPECT_EQ(n.explicit_memory, 0);

    const Kernel::Firing f;
    EXPECT_EQ(f.hazard, 0.5);
    EXPECT_EQ(f.hazard_beta, 4.0);
    EXPECT_EQ(f.threshold, 0.0);
    EXPECT_EQ(f.adaptation_coupling, 1.0);
    EXPECT_EQ(f.stochastic_scale, 1.0);
    EXPECT_EQ(f.max_hazard, 1'000'000.0);
    EXPECT_EQ(f.deterministic, 0);

    const WindowWork w;
    // -1 stands for no pending candidate; a default of 0 would read as a candidate at time zero.
    EXPECT_EQ(w.pending_time, -1);
    EXPECT_EQ(w.phase.term_count, 0);
    EXPECT_EQ(w.state.candidate_bound, 0.0);

    const Kernel::WindowResult r;
    EXPECT_EQ(r.next_candidate_time, -1);
    EXPECT_EQ(r.spike_count, 0);
    // Unused spike slots hold zeros and not leftover memory.
    for (int i = 0; i < Kernel::kMaxSpikesPerWindow; ++i) {
        EXPECT_EQ(r.spike_times[i], 0);
        EXPECT_EQ(r.spike_causes[i], 0U);
    }
}

// The layouts the device copies rely on, in field order with natural alignment (the headers pin the
// offsets at compile time; these are the sizes the device buffers are allocated with).
TEST(KernelRecords, LayoutsAreFixed) {
    // Padding is included: a `WindowEvent` has four 8-byte fields and a one-byte kind, 33 bytes
    // rounded up to 40. A `State` is six 8-byte fields with no gap, 48.
    EXPECT_EQ(sizeof(Kernel::Neuron), 96U);
    EXPECT_EQ(sizeof(Kernel::Firing), 56U);
    EXPECT_EQ(sizeof(Kernel::State), 48U);
    EXPECT_EQ(sizeof(Kernel::WindowEvent), 40U);
    EXPECT_EQ(sizeof(Kernel::WindowResult), 224U);
    EXPECT_EQ(sizeof(PhaseTerm), 24U);
    EXPECT_EQ(sizeof(PhaseDrive), 224U);
    EXPECT_EQ(sizeof(WindowWork), 464U);
    EXPECT_EQ(sizeof(KernelEventKind), 1U);
}

TEST(KernelEventConversion, MapsKindsAndTruncatesTheValue) {
    constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    // Kinds 1, 6, 7 and 8 have their own kernel kind; the rest, even 9 and 255, become inputs.
    // Truncation goes toward zero, so -2.7 gives -2 and not -3. NaN and values outside the 64-bit
    // range, such as 1e19 against a limit near 9.22e18, have no defined cast in C++, so one fixed
    // result, the minimum, is required for either sign.
    const struct {
        std::uint8_t kind;
        double value;
        KernelEventKind expectedKind;
        std::int64_t expectedAux;
    } cases[] = {
        {7, 1.5e6, KernelEventKind::Hold, 1'500'000}, {7, -2.7, KernelEventKind::Hold, -2},
        {7, 2.9, KernelEventKind::Hold, 2},           {7, kNan, KernelEventKind::Hold, kMin},
        {7, 1e19, KernelEventKind::Hold, kMin},       {7, -1e19, KernelEventKind::Hold, kMin},
        {1, 0.25, KernelEventKind::Candidate, 0},     {6, 0.0, KernelEventKind::Force, 0},
        {8, 3.5, KernelEventKind::Clearance, 3},      {0, -0.5, KernelEventKind::Input, 0},
        {2, 1.0, KernelEventKind::Input, 1},          {3, 1.0, KernelEventKind::Input, 1},
        {4, 1.0, KernelEventKind::Input, 1},          {5, 1.0, KernelEventKind::Input, 1},
        {9, 1.0, KernelEventKind::Input, 1},          {255, 1.0, KernelEventKind::Input, 1},
    };
    for (const auto& c : cases) {
        JorvEvent stored;
        stored.time = 1234;
        stored.handle = 77;
        stored.kind = c.kind;
        stored.source = 5;
        stored.target = 6;
        stored.value = c.value;
        const Kernel::WindowEvent e = toKernelEvent(stored);
        EXPECT_EQ(e.kind, c.expectedKind) << int{c.kind};
        EXPECT_EQ(e.aux, c.expectedAux) << int{c.kind} << " " << c.value;
        EXPECT_EQ(e.time, 1234);
        EXPECT_EQ(e.handle, 77U);
        // Compared as bits because a NaN never equals itself, and the value must pass through
        // unchanged even when `aux` cannot represent it.
        EXPECT_EQ(std::bit_cast<std::uint64_t>(e.value), std::bit_cast<std::uint64_t>(c.value));
    }
}

}  // namespace
}  // namespace Trelvik::Core::Jorv
