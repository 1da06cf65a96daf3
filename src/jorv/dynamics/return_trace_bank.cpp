/*
 * Keeps decaying traces per neuron in one flat array and brings them up to date only when an input
 * arrives. Each neuron has a single last update time for all its values, so add decays every
 * channel to the new time before adding, while sample computes decayed copies and stores nothing.
 * A checkpoint writes the same arrays in order, and loading fills temporaries that replace the
 * live arrays once every check has passed.
 */
#include "jorv/dynamics/return_trace_bank.hpp"

#include <cmath>
#include <stdexcept>
#include <utility>

#include "jorv/base/blob_reader.hpp"
#include "jorv/base/jorv_errors.hpp"
#include "jorv/dynamics/return_trace_format.hpp"
#include "jorv/kernel/portable_math.hpp"

namespace Trelvik::Core::Jorv {
namespace {

std::size_t valueCount(std::uint64_t neuronCount, std::size_t constantCount) {
    std::size_t count = 0;
    // Without the overflow check a wrapped product would size a small array that slot then indexes
    // past its end.
    if (__builtin_mul_overflow(neuronCount, kReturnTraceChannels * constantCount, &count) ||
        count > std::vector<double>().max_size()) {
        throw std::length_error("return trace bank is too large");
    }
    return count;
}

}  // namespace

ReturnTraceBank::ReturnTraceBank(std::uint64_t neuronCount, std::vector<ModelTime> timeConstants)
    : neuronCount_(neuronCount), timeConstants_(std::move(timeConstants)) {
    // Checked before allocating, so a refused bank never asks for its arrays.
    if (neuronCount_ == 0) {
        throw InvalidReturnTrace("return trace bank must contain a neuron");
    }
    if (timeConstants_.empty()) {
        throw InvalidReturnTrace("return trace bank needs a time constant");
    }
    for (const ModelTime tau : timeConstants_) {
        if (tau <= 0) {
            throw InvalidReturnTrace("return trace time constants must be positive");
        }
    }
    values_.assign(valueCount(neuronCount_, timeConstants_.size()), 0.0);
    // Updates start at time 0, so a negative time is refused as the past.
    lastUpdate_.assign(static_cast<std::size_t>(neuronCount_), 0);
}

std::size_t ReturnTraceBank::slot(NodeId neuron, std::size_t channel, std::size_t k) const {
    // Time constants vary fastest, then channels, then neurons: with two constants, neuron 1,
    // channel 2, k 1 lands at 1 + 2 x (3 + 2) = 11.
    return k + timeConstants_.size() * (kReturnTraceChannels * static_cast<std::size_t>(neuron) + channel);
}

void ReturnTraceBank::checkAccess(NodeId neuron, ModelTime t) const {
    if (neuron >= neuronCount_) {
        throw std::out_of_range("return trace neuron is outside the bank");
    }
    // The neuron check above must come first, as it guards this index. An equal time passes, so
    // several inputs may share one time.
    if (t < lastUpdate_[neuron]) {
        throw InvalidReturnTrace("return trace advanced into the past");
    }
}

double ReturnTraceBank::valueAt(std::size_t index, std::size_t k, ModelTime t, ModelTime last) const {
    const double v = values_[index];
    const double dt = static_cast<double>(t) - static_cast<double>(last);
    if (v == 0.0 || dt == 0.0) {
        return v;
    }
    // After one time constant about 0.368 of v is left.
    return portableExp(-dt / static_cast<double>(timeConstants_[k])) * v;
}

void ReturnTraceBank::add(NodeId neuron, ModelTime t, std::uint8_t channel, double x) {
    checkAccess(neuron, t);
    if (channel >= kReturnTraceChannels) {
        throw std::out_of_range("return trace channel does not exist");
    }
    if (!std::isfinite(x)) {
        throw InvalidReturnTrace("return trace amplitude must be finite");
    }
    const std::size_t constants = timeConstants_.size();
    const std::size_t first = slot(neuron, 0, 0);
    // A trial pass that writes nothing, so a throw leaves the bank as it was. Only the target
    // channel needs it, since the others merely decay.
    for (std::size_t k = 0; k < constants; ++k) {
        if (!std::isfinite(valueAt(slot(neuron, channel, k), k, t, lastUpdate_[neuron]) + x)) {
            throw InvalidReturnTrace("return trace value must stay finite");
        }
    }
    // All channels decay, not just the one receiving x: moving the shared update time would
    // otherwise lose the elapsed decay of the rest.
    for (std::size_t c = 0; c < kReturnTraceChannels; ++c) {
        for (std::size_t k = 0; k < constants; ++k) {
            const std::size_t index = first + c * constants + k;
            values_[index] = valueAt(index, k, t, lastUpdate_[neuron]);
        }
    }
    for (std::size_t k = 0; k < constants; ++k) {
        values_[slot(neuron, channel, k)] += x;
    }
    // Set last, because the loops above still measure the elapsed time from the old value.
    lastUpdate_[neuron] = t;
}

ReturnTraceSample ReturnTraceBank::sample(NodeId neuron, ModelTime t) const {
    checkAccess(neuron, t);
    ReturnTraceSample sample;
    for (std::size_t c = 0; c < kReturnTraceChannels; ++c) {
        sample.channels[c].reserve(timeConstants_.size());
        for (std::size_t k = 0; k < timeConstants_.size(); ++k) {
            sample.channels[c].push_back(valueAt(slot(neuron, c, k), k, t, lastUpdate_[neuron]));
        }
    }
    return sample;
}

Blob ReturnTraceBank::saveCheckpoint() const {
    Blob bytes;
    bytes.reserve(kReturnTraceHeaderBytes +
                  8 * (timeConstants_.size() + lastUpdate_.size() + values_.size()) +
                  kReturnTraceChecksumBytes);
    appendMagic(bytes, kReturnTraceMagic);
    appendWord(bytes, neuronCount_);
    appendWord(bytes, static_cast<std::uint64_t>(timeConstants_.size()));
    for (const ModelTime tau : timeConstants_) {
        appendWord(bytes, tau);
    }
    for (const ModelTime last : lastUpdate_) {
        appendWord(bytes, last);
    }
    for (const double value : values_) {
        appendWord(bytes, value);
    }
    // The hash is computed before its word is appended, so it covers exactly the bytes ahead of
    // it.
    appendWord(bytes, fnv1a64(bytes));
    return bytes;
}

namespace {

template <typename T>
bool readWords(BlobCursor& cursor, std::vector<T>& out) {
    for (T& word : out) {
        if (!readWord(cursor, word)) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool ReturnTraceBank::loadCheckpoint(std::span<const std::uint8_t> bytes) {
    // Room for the magic and the checksum, which keeps the subtraction below from wrapping.
    if (bytes.size() < 16) {
        return false;
    }
    const auto body = bytes.first(bytes.size() - kReturnTraceChecksumBytes);
    BlobCursor checksumAt(bytes, body.size());
    std::uint64_t checksum = 0;
    readWord(checksumAt, checksum);
    BlobCursor cursor(body);
    std::uint64_t neurons = 0;
    std::uint64_t constants = 0;
    if (!readMagic(cursor, kReturnTraceMagic) || checksum != fnv1a64(body) || !readWord(cursor, neurons) ||
        neurons != neuronCount_ || !readWord(cursor, constants) || constants != timeConstants_.size()) {
        return false;
    }
    std::vector<ModelTime> storedConstants(timeConstants_.size());
    std::vector<ModelTime> lastUpdate(lastUpdate_.size());
    std::vector<double> values(values_.size());
    // The length must match exactly: one neuron with two constants needs 2 + 1 + 6 = 9 words, 72
    // bytes.
    if (cursor.remaining() != 8 * (storedConstants.size() + lastUpdate.size() + values.size()) ||
        !readWords(cursor, storedConstants) || storedConstants != timeConstants_ ||
        !readWords(cursor, lastUpdate) || !readWords(cursor, values)) {
        return false;
    }
    for (const double value : values) {
        if (!std::isfinite(value)) {
            return false;
        }
    }
    lastUpdate_ = std::move(lastUpdate);
    values_ = std::move(values);
    return true;
}

}  // namespace Trelvik::Core::Jorv
