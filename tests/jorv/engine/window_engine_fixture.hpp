#pragma once
// Test doubles for the window engine: a backend that records every call and window it is given and
// answers from a script (the CPU kernel where the script is silent), and hooks that log what the engine
// hands them. Plus small builders of networks and events.

#include <cstdint>
#include <functional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "jorv/engine/window_engine.hpp"
#include "jorv/graph/synapse_graph.hpp"
#include "jorv/kernel/cpu_window_backend.hpp"

namespace Trelvik::Core::Jorv::Testing {

inline constexpr ModelTime kMs = 1'000'000;

// What one processWindow call received.
struct ReceivedWindow {
    std::vector<WindowWork> works;
    std::vector<Kernel::WindowEvent> events;
    ModelTime windowEnd = 0;
    ModelTime horizon = 0;
};

class ScriptedBackend final : public IWindowBackend {
public:
    using ResultScript = std::function<void(std::span<const WindowWork>, std::span<Kernel::WindowResult>)>;
    using ResidentScript = std::function<bool(WindowEngine&, ModelTime)>;

    const char* name() const override { return "scripted"; }

    void processWindow(std::span<const WindowWork> works, std::span<const Kernel::WindowEvent> events,
                       ModelTime windowEnd, ModelTime horizon, const Kernel::Neuron& defaultNeuron,
                       const Kernel::Firing& defaultFiring, std::span<Kernel::WindowResult> results) override {
        calls.push_back("processWindow");
        windows.push_back({{works.begin(), works.end()}, {events.begin(), events.end()}, windowEnd, horizon});
        if (results_) {
            // A window in which nothing happened, for the script to change.
            for (std::size_t k = 0; k < works.size(); ++k) {
                results[k].state = works[k].state;
                results[k].rng_state = works[k].rng_state;
                results[k].next_candidate_time = works[k].pending_time;
                results[k].next_candidate_bound = works[k].pending_bound;
            }
            results_(works, results);
            return;
        }
        cpu_.processWindow(works, events, windowEnd, horizon, defaultNeuron, defaultFiring, results);
    }

    bool advanceResident(WindowEngine& engine, ModelTime until) override {
        calls.push_back("advanceResident");
        return resident ? resident(engine, until) : false;
    }
    bool advanceResidentStreaming(WindowEngine& engine, ModelTime until) override {
        calls.push_back("advanceResidentStreaming");
        return streaming ? streaming(engine, until) : false;
    }
    bool materializeResident(WindowEngine& engine) override {
        calls.push_back("materializeResident");
        return materialize ? materialize(engine, 0) : false;
    }

    std::unique_ptr<WindowBackendCheckpoint> checkpoint() override { return nullptr; }
    bool restoreCheckpoint(const WindowBackendCheckpoint&, WindowEngine&) override { return false; }
    bool readCompactMembrane(std::span<const std::uint64_t>, std::span<float>) override { return false; }
    bool readCompactObserverFires(std::span<const std::uint64_t>, std::vector<FireRecord>&) override {
        return false;
    }
    bool readCompactSpikeCounts(std::span<const std::uint64_t>, std::span<std::uint64_t>) override {
        return false;
    }
    BackendStats stats() const override { return {}; }

    // Results of every later window, in place of the CPU kernel's; the script starts from results that
    // leave each work as it was.
    void scriptResults(ResultScript script) { results_ = std::move(script); }

    ResidentScript resident;
    ResidentScript streaming;
    ResidentScript materialize;
    std::vector<std::string> calls;
    std::vector<ReceivedWindow> windows;

private:
    CpuWindowBackend cpu_;
    ResultScript results_;
};

// One hook object in all three roles, logging each call as a line.
// "label time", built by appending (GCC 12 warns falsely on literal + std::string).
inline std::string labelled(const char* label, ModelTime time) {
    std::string line = label;
    line += ' ';
    line += std::to_string(time);
    return line;
}

class RecordingHooks final : public IWindowPrepare, public IWindowCommit, public IWindowObserver {
public:
    struct Sample {
        JorvEvent event;
        std::vector<Kernel::State> states;
        std::vector<std::int64_t> pending;
    };

    void prepareWindow(ModelTime windowStart, ModelTime, std::span<WindowWork>, const SynapseGraph&) override {
        log.push_back(labelled("prepare", windowStart));
    }
    void commitWindow(ModelTime windowStart, ModelTime, std::span<const FireRecord> fires,
                      const SynapseGraph&) override {
        log.push_back(labelled("commit", windowStart));
        committed.insert(committed.end(), fires.begin(), fires.end());
    }
    bool supportsResidentCommit() const override { return false; }
    void commitResident(ModelTime, ModelTime, std::span<const FireRecord>,
                        std::span<const DeliveryCause>) override {}
    void observeEvents(std::span<const JorvEvent> events, std::uint64_t) override {
        std::string line = "events";
        for (const JorvEvent& e : events) {
            line += ' ';
            line += std::to_string(e.time);
        }
        log.push_back(line);
    }
    void observeScheduled(const JorvEvent& scheduled, std::uint64_t cause) override {
        scheduledEvents.push_back(scheduled);
        scheduledCauses.push_back(cause);
    }
    void observeSample(const JorvEvent&, std::span<const Kernel::State>, const SynapseGraph&) override {}
    void observeSampleDetailed(const JorvEvent& sample, std::span<const Kernel::State> states,
                               std::span<const std::int64_t> pending, const SynapseGraph&) override {
        log.push_back(labelled("sample", sample.time));
        samples.push_back({sample, {states.begin(), states.end()}, {pending.begin(), pending.end()}});
    }

    void attachTo(WindowEngine& engine) {
        engine.setPrepareHook(this);
        engine.setCommitHook(this);
        engine.setObserverHook(this);
    }

    std::vector<std::string> log;
    std::vector<FireRecord> committed;
    std::vector<JorvEvent> scheduledEvents;
    std::vector<std::uint64_t> scheduledCauses;
    std::vector<Sample> samples;
};

// Neurons that never fire by chance, so no candidate event takes a handle or a place in a window.
inline Kernel::Firing silentFiring() {
    Kernel::Firing f;
    f.deterministic = 1;
    f.threshold = 1e9;
    return f;
}

// n silent neurons without synapses and with a declared d_min of 1 ms.
inline WindowEngine silentEngine(std::uint64_t n, ModelTime horizon = 100 * kMs, std::uint64_t seed = 7) {
    return WindowEngine(SynapseGraph(n, {}, kMs), std::vector<Kernel::Neuron>(n),
                        std::vector<Kernel::Firing>(n, silentFiring()), seed, horizon);
}

// n sources with `perSource` synapses each, to targets drawn from `random`; `shape` sets the rest of
// each synapse (it may draw from `random` too).
inline std::vector<Synapse> randomSynapses(
    std::uint64_t n, int perSource, std::mt19937_64& random,
    const std::function<void(Synapse&, NodeId source, int k, std::mt19937_64&)>& shape) {
    std::vector<Synapse> synapses;
    for (NodeId source = 0; source < n; ++source) {
        for (int k = 0; k < perSource; ++k) {
            Synapse s;
            s.source = source;
            s.target = random() % n;
            shape(s, source, k, random);
            synapses.push_back(s);
        }
    }
    return synapses;
}

inline JorvEvent eventAt(ModelTime time, NodeId target, std::uint8_t kind = EventKind::kSensoryInput,
                         double value = 0.5) {
    JorvEvent e;
    e.time = time;
    e.kind = kind;
    e.source = kInputSourceBase;
    e.target = target;
    e.value = value;
    return e;
}

}  // namespace Trelvik::Core::Jorv::Testing
