#pragma once
// Small builders for resident-session tests: a random recurrent network whose every synapse has the
// delay d_min, random sensory inputs, the neuron kinds the tests run, and the request of a whole-horizon
// session. Deterministic in their seed.

#include <algorithm>
#include <cstdint>
#include <random>
#include <span>
#include <vector>

#include "jorv/cuda/resident_session.hpp"
#include "jorv/events/jorv_event.hpp"
#include "jorv/graph/synapse_graph.hpp"
#include "jorv/kernel/kernel_records.hpp"

namespace Trelvik::Core::Testing {

inline constexpr Jorv::ModelTime kResidentDMin = 1'000'000;

// n neurons with `degree` synapses each to random other targets, one in five inhibitory.
inline Jorv::SynapseGraph residentNetwork(std::uint64_t n, std::uint64_t degree, std::uint64_t seed,
                                          Jorv::ModelTime dMin = kResidentDMin) {
    std::mt19937_64 random(seed);
    std::uniform_real_distribution<float> weight(0.2f, 0.9f);
    std::vector<Jorv::Synapse> synapses;
    for (Jorv::NodeId source = 0; source < n; ++source) {
        for (std::uint64_t k = 0; k < degree; ++k) {
            Jorv::Synapse s;
            s.source = source;
            s.target = (source + 1 + random() % (n - 1)) % n;
            s.weight = weight(random);
            s.delay = dMin;
            s.inhibitory = random() % 5 == 0;
            synapses.push_back(s);
        }
    }
    // Shuffled so that EdgeIds and CSR positions differ.
    std::shuffle(synapses.begin(), synapses.end(), random);
    return Jorv::SynapseGraph(n, std::move(synapses));
}

inline Jorv::JorvEvent sensoryInput(Jorv::ModelTime time, Jorv::NodeId target, double value,
                                    std::uint8_t kind = Jorv::EventKind::kSensoryInput) {
    Jorv::JorvEvent e;
    e.kind = kind;
    e.time = time;
    e.target = target;
    e.value = value;
    return e;
}

// `count` sensory inputs of `value` at random times in [from, to) to random neurons; handles left 0.
inline std::vector<Jorv::JorvEvent> sensoryInputs(std::uint64_t n, std::uint64_t count, Jorv::ModelTime from,
                                                  Jorv::ModelTime to, double value, std::uint64_t seed) {
    std::mt19937_64 random(seed);
    std::vector<Jorv::JorvEvent> inputs;
    for (std::uint64_t i = 0; i < count; ++i) {
        const auto time =
            from + static_cast<Jorv::ModelTime>(random() % static_cast<std::uint64_t>(to - from));
        inputs.push_back(sensoryInput(time, random() % n, value));
        inputs.back().source = Jorv::kInputSourceBase + i;
    }
    return inputs;
}

// The inputs with handles 1, 2, ... as a store would give them.
inline std::vector<Jorv::JorvEvent> withHandles(std::vector<Jorv::JorvEvent> inputs,
                                                std::uint64_t first = 1) {
    for (Jorv::JorvEvent& e : inputs) {
        e.handle = first++;
    }
    return inputs;
}

// Fires only on threshold crossings at inputs.
inline Jorv::Kernel::Firing deterministicFiring() {
    Jorv::Kernel::Firing f;
    f.deterministic = 1;
    f.threshold = 1.0;
    return f;
}

// Fires by chance, more often the higher the drive.
inline Jorv::Kernel::Firing stochasticFiring() {
    Jorv::Kernel::Firing f;
    f.hazard = 40.0;
    f.hazard_beta = 2.0;
    f.threshold = 0.5;
    f.max_hazard = 5'000.0;
    return f;
}

inline Jorv::ResidentSessionRequest wholeHorizon(const Jorv::Kernel::Firing& firing, Jorv::ModelTime horizon,
                                                 std::span<const Jorv::JorvEvent> inputs,
                                                 bool downloadEverything = true) {
    Jorv::ResidentSessionRequest r;
    r.firing = firing;
    r.dMin = kResidentDMin;
    r.horizon = horizon;
    r.masterSeed = 77;
    r.stagedInputs = inputs;
    r.downloadEverything = downloadEverything;
    return r;
}

}  // namespace Trelvik::Core::Testing
