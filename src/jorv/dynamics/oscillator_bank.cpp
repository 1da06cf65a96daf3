/*
 * Computes phases on demand from each spec, the time and the current offset, and moves the offsets
 * in whole coupling steps. Specs, offsets and checkpoint records share one index order, and ids
 * are turned into indices through a map. The position in time is not stored but follows from
 * steps_ x period_, so those two have to change together. Install couplings before loading a
 * checkpoint: the load compares the period, and a later setCouplings would set the steps back to
 * zero.
 */
#include "jorv/dynamics/oscillator_bank.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "jorv/base/blob_reader.hpp"
#include "jorv/base/jorv_errors.hpp"
#include "jorv/dynamics/oscillator_bank_format.hpp"
#include "jorv/kernel/portable_math.hpp"

namespace Trelvik::Core::Jorv {

OscillatorBank::OscillatorBank(std::vector<OscillatorSpec> specs) : specs_(std::move(specs)) {
    for (std::size_t i = 0; i < specs_.size(); ++i) {
        // Called only for its parameter check, so the phase it returns is dropped.
        oscillatorPhase(specs_[i], 0, 0.0);
        if (!indexById_.emplace(specs_[i].id, i).second) {
            throw InvalidOscillator("duplicate JORV oscillator id");
        }
    }
    offsets_.assign(specs_.size(), 0.0);
}

std::size_t OscillatorBank::indexOf(std::uint32_t id) const {
    const auto found = indexById_.find(id);
    if (found == indexById_.end()) {
        throw InvalidOscillator("unknown JORV oscillator id");
    }
    return found->second;
}

// Uses the offset as it is now, even for a t before the last coupling step; earlier offsets are
// not kept.
double OscillatorBank::phaseAtIndex(std::size_t index, ModelTime t) const {
    return oscillatorPhase(specs_[index], t, offsets_[index]);
}

double OscillatorBank::phaseAt(std::uint32_t id, ModelTime t) const {
    return phaseAtIndex(indexOf(id), t);
}

std::vector<PhaseReading> OscillatorBank::allPhases(ModelTime t) const {
    std::vector<PhaseReading> phases;
    phases.reserve(specs_.size());
    for (std::size_t i = 0; i < specs_.size(); ++i) {
        phases.push_back({specs_[i].id, phaseAtIndex(i, t)});
    }
    return phases;
}

void OscillatorBank::setNeuronOscillators(NodeId neuron, std::vector<std::uint32_t> ids) {
    // Looks up each id only for the throw, before the table grows or the old list is replaced.
    for (const std::uint32_t id : ids) {
        indexOf(id);
    }
    if (neuron >= neuronOscillators_.size()) {
        // Lists are stored by neuron number, so giving neuron 5 the first list creates six
        // entries, with 0 to 4 empty.
        neuronOscillators_.resize(static_cast<std::size_t>(neuron) + 1);
    }
    neuronOscillators_[neuron] = std::move(ids);
}

// The span views the stored list, so it must not be used after a later setNeuronOscillators call,
// which may move or replace that list.
std::span<const std::uint32_t> OscillatorBank::neuronOscillators(NodeId neuron) const {
    if (neuron >= neuronOscillators_.size()) {
        return {};
    }
    return neuronOscillators_[neuron];
}

std::vector<PhaseReading> OscillatorBank::neuronPhases(NodeId neuron, ModelTime t) const {
    std::vector<PhaseReading> phases;
    for (const std::uint32_t id : neuronOscillators(neuron)) {
        phases.push_back({id, phaseAt(id, t)});
    }
    return phases;
}

void OscillatorBank::setCouplings(const std::vector<OscillatorCoupling>& couplings, ModelTime period) {
    if (!couplings.empty() && period <= 0) {
        throw InvalidOscillator("oscillator coupling period must be positive");
    }
    // Built aside so that a bad id or strength in a later entry leaves the installed couplings
    // untouched.
    std::vector<ResolvedCoupling> resolved;
    resolved.reserve(couplings.size());
    for (const OscillatorCoupling& coupling : couplings) {
        const std::size_t source = indexOf(coupling.source);
        const std::size_t target = indexOf(coupling.target);
        if (!std::isfinite(coupling.strength)) {
            throw InvalidOscillator("oscillator coupling strength must be finite");
        }
        resolved.push_back({source, target, coupling.strength});
    }
    couplings_ = std::move(resolved);
    period_ = period;
    // The old count times a new period would name a different time, so counting restarts at 0. The
    // phase offsets are kept.
    steps_ = 0;
}

void OscillatorBank::advanceCoupling(ModelTime until) {
    // Tested before the activity check, so a time in the past is refused even when coupling is
    // off.
    if (until < couplingTime()) {
        throw InvalidOscillator("oscillator coupling advanced into the past");
    }
    if (!couplingActive_ || couplings_.empty()) {
        return;
    }
    // The period is in nanoseconds and dt in seconds: 1,000,000 gives 0.001.
    const double dt = static_cast<double>(period_) / 1e9;
    std::vector<double> delta(specs_.size());
    // Ends because installed couplings imply a positive period, so each pass moves couplingTime
    // forward. With period 10, 2 steps taken and until 45, it takes the steps ending at 30 and 40
    // and returns at 50, leaving the count at 4.
    for (;;) {
        const ModelTime tc = couplingTime();
        const ModelTime stepEnd = checkedAddTime(tc, period_);
        if (stepEnd > until) {
            return;
        }
        // Every coupling of a step sees the phases from before the step.
        std::fill(delta.begin(), delta.end(), 0.0);
        for (const ResolvedCoupling& c : couplings_) {
            const double d = phaseAtIndex(c.source, tc) - phaseAtIndex(c.target, tc);
            // Only the target moves, towards the source by the shorter way round. A lead of a
            // quarter turn has sine 1, so strength 2 and dt 0.001 add 0.002. Several couplings
            // onto one target add up.
            delta[c.target] += portableSin(d) * c.strength * dt;
        }
        for (std::size_t k = 0; k < offsets_.size(); ++k) {
            offsets_[k] = wrapPhase(offsets_[k] + delta[k]);
        }
        ++steps_;
    }
}

// The order and width of these writes must match the reads in loadCheckpoint. Two oscillators take
// 33 + 2 x 36 = 105 bytes.
Blob OscillatorBank::saveCheckpoint() const {
    Blob bytes;
    bytes.reserve(kOscillatorBankHeaderBytes + kOscillatorRecordBytes * specs_.size());
    appendMagic(bytes, kOscillatorBankMagic);
    appendWord(bytes, static_cast<std::uint64_t>(specs_.size()));
    appendWord(bytes, period_);
    appendWord(bytes, steps_);
    appendByte(bytes, couplingActive_ ? 1 : 0);
    for (std::size_t i = 0; i < specs_.size(); ++i) {
        appendU32(bytes, specs_[i].id);
        appendWord(bytes, specs_[i].frequency);
        appendWord(bytes, specs_[i].phase);
        appendWord(bytes, specs_[i].amplitude);
        appendWord(bytes, offsets_[i]);
    }
    return bytes;
}

namespace {

// Compares doubles exactly, so a spec that differs only in its last bit makes the blob unusable
// for this bank.
bool sameParameters(const OscillatorSpec& stored, const OscillatorSpec& own) {
    return stored.id == own.id && stored.frequency == own.frequency && stored.phase == own.phase &&
           stored.amplitude == own.amplitude;
}

bool readOscillator(BlobCursor& cursor, OscillatorSpec& spec, double& offset) {
    return readU32(cursor, spec.id) && readWord(cursor, spec.frequency) && readWord(cursor, spec.phase) &&
           readWord(cursor, spec.amplitude) && readWord(cursor, offset);
}

}  // namespace

bool OscillatorBank::loadCheckpoint(std::span<const std::uint8_t> bytes) {
    BlobCursor cursor(bytes);
    std::uint64_t count = 0;
    ModelTime period = 0;
    std::uint64_t steps = 0;
    std::uint8_t active = 0;
    // The count must equal the bank's own before any record is read, so the blob cannot choose how
    // much is allocated or looped over.
    if (!readMagic(cursor, kOscillatorBankMagic) || !readWord(cursor, count) || count != specs_.size() ||
        !readWord(cursor, period) || !readWord(cursor, steps) || !readByte(cursor, active) || active > 1) {
        return false;
    }
    // Offsets are collected here because a later record, or the checks after the loop, can still
    // refuse the blob.
    std::vector<double> offsets(specs_.size());
    for (std::size_t i = 0; i < specs_.size(); ++i) {
        OscillatorSpec stored;
        if (!readOscillator(cursor, stored, offsets[i]) || !sameParameters(stored, specs_[i]) ||
            !std::isfinite(offsets[i])) {
            return false;
        }
    }
    // Period 0 is excluded before the division. The quotient keeps couplingTime within int64: a
    // period of 1,000,000,000 allows at most 9,223,372,036 steps.
    if (!cursor.atEnd() || period < 0 || period != period_ ||
        (period != 0 && steps > static_cast<std::uint64_t>(std::numeric_limits<ModelTime>::max() / period))) {
        return false;
    }
    steps_ = steps;
    couplingActive_ = active == 1;
    offsets_ = std::move(offsets);
    return true;
}

}  // namespace Trelvik::Core::Jorv
