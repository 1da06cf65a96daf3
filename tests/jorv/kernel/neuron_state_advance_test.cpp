/*
 * Checks how a neuron's membrane, adaptation and clearance are carried forward to a later time.
 * The table test expects exact results, built from the same portableExp and the same order of
 * operations as the code under test. The coupled case, where a decaying clearance acts on the
 * adaptation, is checked against a numerical integration within a tolerance instead. advancedTo is
 * the variant that returns a new state and leaves its argument alone.
 */
#include "jorv/kernel/neuron_state_advance.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>

namespace Trelvik::Core::Jorv {
namespace {

Kernel::State stateOf(double membrane, double adaptation, double clearance, std::int64_t lastUpdate) {
    Kernel::State s;
    s.membrane = membrane;
    s.adaptation = adaptation;
    s.clearance = clearance;
    s.last_update = lastUpdate;
    // 123 and 4.5 are marks: advancing must carry both fields through unchanged, and the table
    // test looks for them afterwards.
    s.refractory_until = 123;
    s.candidate_bound = 4.5;
    return s;
}

TEST(AdvanceTracePair, Modes) {
    Kernel::Neuron plain;  // tau_m 10 ms, tau_a 100 ms, clearance_tau 20 ms
    Kernel::Neuron explicitMemory;
    explicitMemory.explicit_memory = 1;
    Kernel::Neuron quadratic;
    quadratic.adaptation_clearance = 2.0;

    const double ms5 = 5'000'000.0;
    // Decay over 5 ms with a tau_a of 100 ms, exp(-0.05), or about 0.9512.
    const double quadraticE = portableExp(-ms5 / 1e8);
    // In the last row 0.1 is tau_a in seconds and 2.0 the adaptation clearance, so the adaptation
    // falls from 1 to 0.9512 / (0.2 * 0.0488 + 1), or about 0.942. Its negative clearance stays at
    // -0.5 and does not decay. The expected values must keep their grouping, as another order of
    // operations could round differently and fail the exact comparison.
    const struct {
        std::string name;
        Kernel::Neuron p;
        Kernel::State from;
        std::int64_t t;
        double membrane;
        double adaptation;
        double clearance;
    } cases[] = {
        {"same time changes nothing", plain, stateOf(1.0, 2.0, 3.0, 100), 100, 1.0, 2.0, 3.0},
        {"plain decay", plain, stateOf(1.0, 2.0, 0.0, 0), 5'000'000, portableExp(-0.5),
         portableExp(-0.05) * 2.0, 0.0},
        {"explicit memory keeps the membrane", explicitMemory, stateOf(1.0, 2.0, 0.0, 0), 5'000'000, 1.0,
         portableExp(-0.05) * 2.0, 0.0},
        {"clearance without adaptation decays plainly", plain, stateOf(0.0, 0.0, 3.0, 0), 5'000'000, 0.0, 0.0,
         portableExp(-0.25) * 3.0},
        {"decayed to 1e-16 becomes 0", plain, stateOf(1e-16 / portableExp(-0.5), 0.0, 0.0, 0), 5'000'000, 0.0,
         0.0, 0.0},
        {"quadratic clearance leaves a negative clearance", quadratic, stateOf(0.0, 1.0, -0.5, 0), 5'000'000,
         0.0, (quadraticE * 1.0) / (((0.1 * 2.0) * 1.0) * (1.0 - quadraticE) + 1.0), -0.5},
    };
    for (const auto& c : cases) {
        Kernel::State s = c.from;
        advanceTracePair(s, c.p, c.t);
        EXPECT_EQ(s.membrane, c.membrane) << c.name;
        EXPECT_EQ(s.adaptation, c.adaptation) << c.name;
        EXPECT_EQ(s.clearance, c.clearance) << c.name;
        EXPECT_EQ(s.last_update, c.t) << c.name;
        EXPECT_EQ(s.refractory_until, 123) << c.name;
        EXPECT_EQ(s.candidate_bound, 4.5) << c.name;
    }
}

TEST(AdvanceTracePair, AdvancedToLeavesTheOriginal) {
    const Kernel::State s = stateOf(1.0, 2.0, 3.0, 0);
    const Kernel::State later = advancedTo(s, Kernel::Neuron{}, 1'000'000);
    EXPECT_EQ(s.membrane, 1.0);
    EXPECT_EQ(s.last_update, 0);
    // One millisecond against a tau_m of 10 ms leaves exp(-0.1), about 0.905.
    EXPECT_LT(later.membrane, 1.0);
    EXPECT_EQ(later.last_update, 1'000'000);
}

// The coupled closed form solves da/dt = -a / tau_a - (k + c0 exp(-t / tau_c)) a^2; a fine fourth-order
// Runge-Kutta integration of that equation must agree with it.
TEST(AdvanceTracePair, CoupledFormMatchesANumericalIntegration) {
    // The second row has no constant clearance, so only the decaying part acts; in the third the
    // clearance outlasts the adaptation, with time constants of 80 and 30 ms.
    const struct {
        double adaptation;
        double clearance;
        double adaptationClearance;
        std::int64_t tauA;
        std::int64_t tauC;
        std::int64_t dt;
    } cases[] = {
        {1.0, 5.0, 2.0, 100'000'000, 20'000'000, 50'000'000},
        {3.0, 0.5, 0.0, 100'000'000, 20'000'000, 200'000'000},
        {0.2, 40.0, 10.0, 30'000'000, 80'000'000, 10'000'000},
    };
    for (const auto& c : cases) {
        Kernel::Neuron p;
        p.adaptation_clearance = c.adaptationClearance;
        p.tau_a = c.tauA;
        p.clearance_tau = c.tauC;
        // An epsilon of 0 turns off the flush to zero, which the integrated equation does not
        // have.
        p.epsilon = 0.0;
        Kernel::State s = stateOf(0.0, c.adaptation, c.clearance, 0);
        advanceTracePair(s, p, c.dt);

        // The equation works in seconds, since the clearance rates are per second: 100,000,000 ns
        // becomes 0.1.
        const double ta = static_cast<double>(c.tauA) * 1e-9;
        const double tc = static_cast<double>(c.tauC) * 1e-9;
        const auto slope = [&](double t, double a) {
            return -a / ta - (c.adaptationClearance + c.clearance * std::exp(-t / tc)) * a * a;
        };
        const int steps = 20'000;
        // For the first row this is 50 ms / 20,000 = 2.5 microseconds, far below both time
        // constants, so the integration error stays under the tolerance.
        const double h = static_cast<double>(c.dt) * 1e-9 / steps;
        double a = c.adaptation;
        for (int i = 0; i < steps; ++i) {
            const double t = i * h;
            const double k1 = slope(t, a);
            const double k2 = slope(t + h / 2, a + h / 2 * k1);
            const double k3 = slope(t + h / 2, a + h / 2 * k2);
            const double k4 = slope(t + h, a + h * k3);
            a += h / 6 * (k1 + 2 * k2 + 2 * k3 + k4);
        }
        EXPECT_NEAR(s.adaptation, a, 1e-9 * a) << c.adaptation << " " << c.clearance;
        // The reference here is the library's exp and not portableExp, so the last bits may differ
        // and the check is a relative one.
        EXPECT_NEAR(s.clearance,
                    c.clearance * std::exp(-static_cast<double>(c.dt) / static_cast<double>(c.tauC)),
                    1e-12 * c.clearance);
    }
}

}  // namespace
}  // namespace Trelvik::Core::Jorv
