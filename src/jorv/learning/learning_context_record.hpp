#pragma once
// The 83 bytes in which a LearningContext is saved inside a PlasticityUpdate record, its fields one
// after the other without padding: u64 edge, u64 presynaptic neuron, u64 postsynaptic neuron, int64
// time, int64 presynaptic and postsynaptic last spike times, f64 weight, f64 trace value, f64
// presynaptic and postsynaptic phases, then the inhibitory, rule kind and side bytes. The plasticity
// traces place it in a padded record, outcome eligibility in a packed one.

#include <cstddef>

#include "jorv/base/blob_reader.hpp"
#include "jorv/base/blob_writer.hpp"
#include "jorv/learning/plasticity_update.hpp"

namespace Trelvik::Core::Jorv {

inline constexpr std::size_t kLearningContextBytes = 10 * 8 + 3;

void appendLearningContext(Blob& bytes, const LearningContext& context);
// Leaves the cursor and `out` unchanged when fewer than kLearningContextBytes remain.
bool readLearningContext(BlobCursor& cursor, LearningContext& out);

}  // namespace Trelvik::Core::Jorv
