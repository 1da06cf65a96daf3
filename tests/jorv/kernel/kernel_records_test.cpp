/*
 * Pins the default values and the byte sizes of the records that the kernels exchange. A changed
 * default would alter each caller that sets only some fields, and a changed size would break the
 * buffers described below.
 */
#include "jorv/kernel/kernel_records.hpp"

#include <gtest/gtest.h>

#include "jorv/kernel/phase_drive.hpp"
#include "jorv/kernel/window_work.hpp"

namespace Trelvik::Core::Jorv {
namespace {

TEST(KernelRecords, DefaultsAreTheDeclaredOnes) {
    // The record is declared without an initialiser, so the values come from its own defaults and
    // not from zeroing.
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
    // A time of -1 stands for no candidate, since 0 is a valid time. The result record below uses
    // the same mark.
    EXPECT_EQ(w.pending_time, -1);
    EXPECT_EQ(w.phase.term_count, 0);
    EXPECT_EQ(w.state.candidate_bound, 0.0);

    const Kernel::WindowResult r;
    EXPECT_EQ(r.next_candidate_time, -1);
    EXPECT_EQ(r.spike_count, 0);
    for (int i = 0; i < Kernel::kMaxSpikesPerWindow; ++i) {
        EXPECT_EQ(r.spike_times[i], 0);
        EXPECT_EQ(r.spike_causes[i], 0U);
    }
}

// The layouts the device copies rely on, in field order with natural alignment (the headers pin the
// offsets at compile time; these are the sizes the device buffers are allocated with).
TEST(KernelRecords, LayoutsAreFixed) {
    EXPECT_EQ(sizeof(Kernel::Neuron), 96U);
    EXPECT_EQ(sizeof(Kernel::Firing), 56U);
    // Six fields of 8 bytes, three of them the decaying values, with no padding: 6 * 8 = 48.
    EXPECT_EQ(sizeof(Kernel::State), 48U);
    EXPECT_EQ(sizeof(Kernel::WindowEvent), 40U);
    EXPECT_EQ(sizeof(Kernel::WindowResult), 224U);
    EXPECT_EQ(sizeof(PhaseTerm), 24U);
    EXPECT_EQ(sizeof(PhaseDrive), 224U);
    EXPECT_EQ(sizeof(WindowWork), 464U);
    EXPECT_EQ(sizeof(KernelEventKind), 1U);
}

}  // namespace
}  // namespace Trelvik::Core::Jorv
