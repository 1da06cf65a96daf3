#pragma once
// Layout of the "JORVPLS1" blob of PlasticityTraces: the magic, u64 neuron count N, N trace records,
// u64 pending spike count P, P spike records (int64 time, u64 neuron), u64 candidate update count U,
// U update records. The blob ends there.
//
// Trace record, 40 bytes: f64 pre, f64 post, f64 slow, int64 last update time, int64 last spike time.
// Update record, 120 bytes, zero where no field lies: 0 u64 edge, 8 int64 time, 16 side byte, 24 f64
// delta, 32 the 83-byte learning context.

#include <cstddef>
#include <string_view>

#include "jorv/learning/learning_context_record.hpp"

namespace Trelvik::Core::Jorv {

inline constexpr std::string_view kPlasticityTracesMagic{"JORVPLS1", 8};

inline constexpr std::size_t kNeuronTraceBytes = 40;
inline constexpr std::size_t kPendingSpikeBytes = 16;
inline constexpr std::size_t kUpdateContextOffset = 32;
inline constexpr std::size_t kPaddedUpdateBytes = 120;
static_assert(kUpdateContextOffset + kLearningContextBytes <= kPaddedUpdateBytes);

}  // namespace Trelvik::Core::Jorv
