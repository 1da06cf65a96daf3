#pragma once
// The records a Recorder keeps and the view of the network it samples from: plain values, except that
// a SampleView borrows the caller's arrays and oscillator bank for the duration of one call.

#include <cstdint>
#include <span>
#include <vector>

#include "jorv/base/ids.hpp"
#include "jorv/base/model_time.hpp"
#include "jorv/dynamics/oscillator_bank.hpp"

namespace Trelvik::Core::Jorv {

// The event that caused a spike or an event; absent for a spontaneous spike or an input.
struct CauseRef {
    std::uint64_t handle = 0;
    bool present = false;

    friend bool operator==(const CauseRef&, const CauseRef&) = default;
};

struct RecordedSpike {
    NodeId neuron = 0;
    std::uint32_t tag = 0;
    ModelTime time = 0;
    std::vector<PhaseReading> phases;
    CauseRef cause;

    friend bool operator==(const RecordedSpike&, const RecordedSpike&) = default;
};

// A list stays empty when its feature code is not recorded; the return-trace lists hold N x K values,
// neuron-major.
struct RecordedSample {
    ModelTime time = 0;
    std::vector<double> membrane;
    std::vector<double> adaptation;
    std::vector<double> refractoryRemaining;
    std::vector<double> pendingCandidateTime;
    std::vector<double> spikeBins;
    std::vector<double> excitatoryInput;
    std::vector<double> inhibitoryInput;
    std::vector<double> sensoryInput;
    std::vector<double> returnTraceExcitatory;
    std::vector<double> returnTraceInhibitory;
    std::vector<double> returnTraceSensory;
    std::vector<double> oscillatorPhases;
    std::uint64_t synaptic = 0;

    friend bool operator==(const RecordedSample&, const RecordedSample&) = default;
};

// What the runtime shows the recorder at a sample: one value per neuron for each recorded state
// column (empty otherwise), its oscillator bank or null, and the graph's live synapse count.
struct SampleView {
    std::span<const double> membrane;
    std::span<const double> adaptation;
    std::span<const double> refractoryRemaining;
    std::span<const double> pendingCandidateTime;
    const OscillatorBank* bank = nullptr;
    std::uint64_t liveSynapses = 0;
    std::uint64_t neuronCount = 0;
};

}  // namespace Trelvik::Core::Jorv
