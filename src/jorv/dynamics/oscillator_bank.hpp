#pragma once
// OscillatorBank: the global oscillators of one runtime. Phases are closed-form functions of model time
// (oscillatorPhase) plus a per-oscillator phase offset; only coupling, which pulls target phases
// towards their sources in fixed steps of the coupling period, and loadCheckpoint move the offsets.
// Offsets, steps taken and couplingActive are the whole mutable state, saved as "JORVOSC2".
//
// Coupling integrates only while couplingActive is set, and nothing but a loaded blob sets it. Each
// neuron may list oscillators whose phases are read out when it fires; nothing lists any by default.
// The bank is a movable value; every failing operation except advanceCoupling changes nothing.

#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

#include "jorv/base/blob_writer.hpp"
#include "jorv/base/ids.hpp"
#include "jorv/base/model_time.hpp"
#include "jorv/dynamics/oscillator_phase.hpp"

namespace Trelvik::Core::Jorv {

struct OscillatorCoupling {
    std::uint32_t source = 0;
    std::uint32_t target = 0;
    double strength = 0.0;  // finite
};

// One oscillator's phase at some time.
struct PhaseReading {
    std::uint32_t id = 0;
    double phase = 0.0;

    friend bool operator==(const PhaseReading&, const PhaseReading&) = default;
};

class OscillatorBank {
public:
    // Validates each spec in order (InvalidOscillator "invalid JORV oscillator parameters", then
    // "duplicate JORV oscillator id"); an oscillator's index is its position.
    explicit OscillatorBank(std::vector<OscillatorSpec> specs);

    std::size_t size() const { return specs_.size(); }
    const std::vector<OscillatorSpec>& specs() const { return specs_; }
    // Both throw InvalidOscillator "unknown JORV oscillator id".
    std::size_t indexOf(std::uint32_t id) const;
    const OscillatorSpec& spec(std::uint32_t id) const { return specs_[indexOf(id)]; }

    double phaseAt(std::uint32_t id, ModelTime t) const;
    // Every oscillator in index order.
    std::vector<PhaseReading> allPhases(ModelTime t) const;

    // Replaces the neuron's list after checking every id (InvalidOscillator "unknown JORV oscillator id").
    void setNeuronOscillators(NodeId neuron, std::vector<std::uint32_t> ids);
    // Empty for a neuron without a list.
    std::span<const std::uint32_t> neuronOscillators(NodeId neuron) const;
    std::vector<PhaseReading> neuronPhases(NodeId neuron, ModelTime t) const;

    // A non-empty list needs a positive period and known ids with finite strengths (InvalidOscillator).
    // Installs the list and the period and resets the steps taken; couplingActive stays as it is.
    void setCouplings(const std::vector<OscillatorCoupling>& couplings, ModelTime period);
    // Takes every whole coupling step that ends at or before `until`. Throws InvalidOscillator
    // "oscillator coupling advanced into the past" for `until` before couplingTime, and TimeOverflow
    // when the next step would end beyond the int64 range (completed steps stay applied).
    void advanceCoupling(ModelTime until);

    // Steps taken x coupling period.
    ModelTime couplingTime() const { return static_cast<ModelTime>(steps_) * period_; }
    ModelTime couplingPeriod() const { return period_; }
    std::uint64_t couplingSteps() const { return steps_; }
    bool couplingActive() const { return couplingActive_; }
    const std::vector<double>& phaseOffsets() const { return offsets_; }

    Blob saveCheckpoint() const;
    // Refuses (changing nothing) a blob of other oscillators or another coupling period, a flag byte
    // other than 0 or 1, an offset that is not finite, steps x period beyond the int64 range, and
    // trailing bytes.
    bool loadCheckpoint(std::span<const std::uint8_t> bytes);

private:
    struct ResolvedCoupling {
        std::size_t source = 0;
        std::size_t target = 0;
        double strength = 0.0;
    };

    double phaseAtIndex(std::size_t index, ModelTime t) const;

    std::vector<OscillatorSpec> specs_;
    std::unordered_map<std::uint32_t, std::size_t> indexById_;
    std::vector<double> offsets_;
    std::vector<std::vector<std::uint32_t>> neuronOscillators_;
    // The installed couplings, their ids looked up once.
    std::vector<ResolvedCoupling> couplings_;
    ModelTime period_ = 0;
    std::uint64_t steps_ = 0;
    bool couplingActive_ = false;
};

}  // namespace Trelvik::Core::Jorv
