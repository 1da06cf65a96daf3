/*
 * Draws a whole window of neuron work from one random generator and holds the tools to run it
 * through backends and compare what they return. randomWindow settles the time span first, because
 * randomWork places states, events and pending candidates relative to it. randomWork appends its
 * sorted events to the shared event list and keeps their offset and count. The same window can
 * then go to resultsOf once per backend, and the results pairwise, by index, to firstDifference.
 * Draws happen in a fixed order, so with one standard library a seed repeats its window.
 */
#pragma once
// Random windows for backend parity tests: work items whose parameters mix phase terms, clearance and
// its accumulation modes, deterministic and stochastic firing, absolute and relative refractoriness and
// explicit memory, with events of every kind (some sharing a time, some at or past the window end) and
// pending candidates drawn as the engine draws them, or re-evaluation markers. Plus a field-by-field
// run through a backend and a comparison of two results that names the first field that differs (doubles
// compared by their bits).

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "jorv/kernel/candidate_draw.hpp"
#include "jorv/kernel/kernel_records.hpp"
#include "jorv/kernel/window_backend.hpp"
#include "jorv/kernel/window_work.hpp"

namespace Trelvik::Core::Testing {

// Input of one backend call. A work owns the event_count events from first_event on, so reordering
// or trimming events breaks the works. windowStart < windowEnd <= horizon holds once randomWindow
// has set the times.
struct RandomWindow {
    std::vector<Jorv::WindowWork> works;
    std::vector<Jorv::Kernel::WindowEvent> events;
    std::int64_t windowStart = 0;
    std::int64_t windowEnd = 0;
    std::int64_t horizon = 0;
};

namespace RandomWindowDetail {

// The entries are equally likely, so a repeated one weighs more: {0.0, 0.0, 5.0} gives 0.0 two
// times in three. T is deduced from the braces, which is why the entries of one list must share a
// type.
template <typename T, std::size_t N>
T pick(std::mt19937_64& random, const T (&choices)[N]) {
    return choices[std::uniform_int_distribution<std::size_t>(0, N - 1)(random)];
}

inline double uniform(std::mt19937_64& random, double low, double high) {
    return std::uniform_real_distribution<double>(low, high)(random);
}

inline std::int64_t between(std::mt19937_64& random, std::int64_t low, std::int64_t high) {
    return std::uniform_int_distribution<std::int64_t>(low, high)(random);
}

inline bool chance(std::mt19937_64& random, double p) {
    return uniform(random, 0.0, 1.0) < p;
}

inline Jorv::Kernel::Neuron randomNeuron(std::mt19937_64& random) {
    Jorv::Kernel::Neuron p;
    p.tau_m = pick(random, {2'000'000, 10'000'000, 30'000'000});
    p.tau_a = pick(random, {10'000'000, 100'000'000, 300'000'000});
    p.refractory = pick(random, {0, 20'000, 500'000, 2'000'000});
    p.adaptation_increment = pick(random, {0.0, 0.5, 1.0});
    p.adaptation_clearance = pick(random, {0.0, 0.0, 5.0});
    p.clearance_pulse = pick(random, {0.0, 0.3, 1.0, -0.5});
    p.clearance_tau = pick(random, {5'000'000, 20'000'000});
    p.clearance_accumulation = pick(random, {std::uint8_t{0}, std::uint8_t{1}, std::uint8_t{2}});
    p.coincidence_gain = pick(random, {0.0, 0.0, 0.2});
    p.reset = pick(random, {0.0, -0.5});
    p.absolute_refractory = pick(random, {std::uint8_t{0}, std::uint8_t{1}});
    p.explicit_memory = chance(random, 0.2) ? 1 : 0;
    return p;
}

inline Jorv::Kernel::Firing randomFiring(std::mt19937_64& random) {
    Jorv::Kernel::Firing f;
    f.hazard = pick(random, {0.0, 50.0, 2'000.0, 20'000.0});
    f.hazard_beta = pick(random, {1.0, 4.0});
    f.threshold = pick(random, {0.0, 0.5, 1.0});
    f.adaptation_coupling = pick(random, {0.5, 1.0});
    f.stochastic_scale = pick(random, {1.0, 0.5});
    f.max_hazard = pick(random, {5'000.0, 1'000'000.0});
    f.deterministic = chance(random, 0.2) ? 1 : 0;
    return f;
}

inline Jorv::PhaseDrive randomDrive(std::mt19937_64& random, std::int64_t origin) {
    Jorv::PhaseDrive drive;
    if (chance(random, 0.5)) {
        return drive;
    }
    drive.origin = origin;
    drive.base = uniform(random, -0.5, 0.5);
    drive.term_count = static_cast<std::int32_t>(between(random, 1, 3));
    // The bound grows by the magnitude of each amplitude, so it is no lower than the base plus the
    // amplitudes under whatever signs: base 0.2 with amplitudes -0.5 and 0.3 gives 1.0. randomWork
    // passes it to drawCandidate.
    drive.bound = drive.base;
    for (std::int32_t i = 0; i < drive.term_count; ++i) {
        drive.terms[i] = {uniform(random, -1.0, 1.0), uniform(random, 0.0, 6.28), uniform(random, 0.0, 2e-6)};
        drive.bound += std::abs(drive.terms[i].amplitude);
    }
    return drive;
}

inline Jorv::Kernel::WindowEvent randomEvent(std::mt19937_64& random, std::int64_t time,
                                             const RandomWindow& window) {
    using Jorv::KernelEventKind;
    Jorv::Kernel::WindowEvent e;
    e.time = time;
    e.handle = random();
    const double roll = uniform(random, 0.0, 1.0);
    // One roll picks the kind: half are inputs, a tenth each Candidate and Force, 15 in 100 each
    // Hold and Clearance. Candidate and Force leave value and aux at their defaults.
    if (roll < 0.5) {
        e.kind = KernelEventKind::Input;
        e.value = uniform(random, -1.0, 2.5);
    } else if (roll < 0.6) {
        e.kind = KernelEventKind::Candidate;
    } else if (roll < 0.7) {
        e.kind = KernelEventKind::Force;
    } else if (roll < 0.85) {
        e.kind = KernelEventKind::Hold;
        e.aux = between(random, window.windowStart, window.windowEnd + 1'000'000);
        // The hold time goes into both fields. In windows of randomWindow it is at most
        // 1'006'000'000, far below 2^53, so the double is exact.
        e.value = static_cast<double>(e.aux);
    } else {
        e.kind = KernelEventKind::Clearance;
        e.value = uniform(random, -0.2, 1.0);
    }
    return e;
}

}  // namespace RandomWindowDetail

inline Jorv::WindowWork randomWork(std::mt19937_64& random, RandomWindow& window) {
    using namespace RandomWindowDetail;
    Jorv::WindowWork w;
    // The index this work will have: randomWindow appends it after this call returns, so the size
    // still counts just the earlier works.
    w.neuron = window.works.size();
    w.parameters = randomNeuron(random);
    w.firing = randomFiring(random);
    w.state.membrane = uniform(random, -1.0, 2.0);
    w.state.adaptation = chance(random, 0.3) ? 0.0 : uniform(random, 0.0, 2.0);
    w.state.clearance = pick(random, {0.0, 0.0, 0.4, -0.1});
    w.state.last_update = window.windowStart - between(random, 0, 2'000'000);
    w.state.refractory_until = window.windowStart + between(random, -1'000'000, 1'000'000);
    w.rng_state = random();
    w.phase = randomDrive(random, window.windowStart);

    const std::int64_t width = window.windowEnd - window.windowStart;
    // Events take their times from these three values, so four or more events must share at least
    // one time. The first two lie inside the window; the third may reach a quarter of the width
    // past the end, 25'000 for a width of 100'000.
    const std::int64_t times[] = {between(random, window.windowStart, window.windowEnd - 1),
                                  between(random, window.windowStart, window.windowEnd - 1),
                                  between(random, window.windowStart, window.windowEnd + width / 4)};
    w.first_event = static_cast<std::uint32_t>(window.events.size());
    w.event_count = static_cast<std::uint32_t>(between(random, 0, 6));
    std::vector<Jorv::Kernel::WindowEvent> own;
    for (std::uint32_t i = 0; i < w.event_count; ++i) {
        own.push_back(randomEvent(random, pick(random, times), window));
    }
    // Stable, so events at one time keep the order they were drawn in; otherwise their order, and
    // with it the outcome, could depend on the library.
    std::stable_sort(own.begin(), own.end(), [](const auto& a, const auto& b) { return a.time < b.time; });
    window.events.insert(window.events.end(), own.begin(), own.end());

    const double roll = uniform(random, 0.0, 1.0);
    if (roll < 0.5) {
        // Works with phase terms are searched up to the window end, the others up to the horizon,
        // so the latter can carry a candidate beyond this window.
        const std::int64_t searchEnd = w.phase.term_count > 0 ? window.windowEnd : window.horizon;
        std::uint64_t stream = w.rng_state;
        const Jorv::Kernel::CandidateDraw draw = Jorv::Kernel::drawCandidate(
            w.state, w.parameters, w.firing, window.windowStart, searchEnd, w.phase.bound, stream);
        // The stream as the draw left it goes into the work, so a backend goes on from there and
        // does not reuse numbers spent on this candidate.
        w.rng_state = stream;
        w.pending_time = draw.found ? draw.time : -1;
        w.pending_bound = draw.bound;
    } else if (roll < 0.65) {
        // 15 in 100 works get a marker at the window start with a bound of -1; the remaining 35 in
        // 100 keep the default pending fields.
        w.pending_time = window.windowStart;
        w.pending_bound = -1.0;
    }
    // Set after the draw and on every path, so that the state carries the same bound as the
    // pending fields, in the marker and default cases too.
    w.state.candidate_bound = w.pending_bound;
    return w;
}

inline RandomWindow randomWindow(std::mt19937_64& random, std::size_t workCount) {
    using namespace RandomWindowDetail;
    RandomWindow window;
    window.windowStart = between(random, 0, 1'000'000'000);
    window.windowEnd = window.windowStart + pick(random, {100'000, 1'000'000, 5'000'000});
    window.horizon = chance(random, 0.2) ? window.windowEnd : window.windowEnd + 100'000'000;
    for (std::size_t i = 0; i < workCount; ++i) {
        window.works.push_back(randomWork(random, window));
    }
    return window;
}

// The results of backend for the window, with the engine's default parameters.
inline std::vector<Jorv::Kernel::WindowResult> resultsOf(Jorv::IWindowBackend& backend,
                                                         const RandomWindow& window) {
    std::vector<Jorv::Kernel::WindowResult> results(window.works.size());
    backend.processWindow(window.works, window.events, window.windowEnd, window.horizon,
                          Jorv::Kernel::Neuron{}, Jorv::Kernel::Firing{}, results);
    return results;
}

// Empty when a and b agree in every field; else the name of the first field that differs.
inline std::string firstDifference(const Jorv::Kernel::WindowResult& a, const Jorv::Kernel::WindowResult& b) {
    // Bits tell apart what == would merge: 0.0 and -0.0 differ here, while a NaN equals a NaN of
    // the same bits.
    const auto same = [](double x, double y) {
        return std::bit_cast<std::uint64_t>(x) == std::bit_cast<std::uint64_t>(y);
    };
    // The order of the rows decides which name is reported when several fields differ. The spike
    // arrays are compared over their whole length, beyond spike_count too, so unused slots must
    // match as well.
    const struct {
        const char* field;
        bool equal;
    } fields[] = {
        {"state.membrane", same(a.state.membrane, b.state.membrane)},
        {"state.adaptation", same(a.state.adaptation, b.state.adaptation)},
        {"state.clearance", same(a.state.clearance, b.state.clearance)},
        {"state.last_update", a.state.last_update == b.state.last_update},
        {"state.refractory_until", a.state.refractory_until == b.state.refractory_until},
        {"state.candidate_bound", same(a.state.candidate_bound, b.state.candidate_bound)},
        {"rng_state", a.rng_state == b.rng_state},
        {"spike_count", a.spike_count == b.spike_count},
        {"spike_times",
         std::equal(std::begin(a.spike_times), std::end(a.spike_times), std::begin(b.spike_times))},
        {"spike_causes",
         std::equal(std::begin(a.spike_causes), std::end(a.spike_causes), std::begin(b.spike_causes))},
        {"next_candidate_time", a.next_candidate_time == b.next_candidate_time},
        {"next_candidate_bound", same(a.next_candidate_bound, b.next_candidate_bound)},
        {"processed_count", a.processed_count == b.processed_count},
        {"evaluated_count", a.evaluated_count == b.evaluated_count},
        {"accepted_count", a.accepted_count == b.accepted_count},
        {"spike_overflow", a.spike_overflow == b.spike_overflow},
        {"bound_violation", a.bound_violation == b.bound_violation},
    };
    for (const auto& f : fields) {
        if (!f.equal) {
            return f.field;
        }
    }
    return {};
}

}  // namespace Trelvik::Core::Testing
