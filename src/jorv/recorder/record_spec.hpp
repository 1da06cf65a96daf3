#pragma once
// RecordSpec: the recorder options of a runtime, and the feature codes that choose what each recorded
// sample holds. The runtime itself reads sampleEvery, sampleTimes and the codes of the per-neuron state
// columns (membrane, adaptation, refractory remaining, pending candidate time).

#include <cstdint>
#include <vector>

#include "jorv/base/model_time.hpp"

namespace Trelvik::Core::Jorv {

namespace RecordFeature {
inline constexpr std::uint8_t kMembrane = 0;  // "activation", "membrane_potential"
inline constexpr std::uint8_t kPhase = 1;
inline constexpr std::uint8_t kSynaptic = 2;
inline constexpr std::uint8_t kAdaptation = 3;
inline constexpr std::uint8_t kRefractoryRemaining = 4;
inline constexpr std::uint8_t kPendingCandidateTime = 5;
inline constexpr std::uint8_t kSpikeBin = 6;
// Sums since the previous sample of non-negative deliveries, negative deliveries and sensory input.
inline constexpr std::uint8_t kExcitatoryInput = 7;
inline constexpr std::uint8_t kInhibitoryInput = 8;
inline constexpr std::uint8_t kSensoryInput = 9;
}  // namespace RecordFeature

struct RecordSpec {
    std::uint8_t recordSpikes = 1;
    std::uint8_t recordCauses = 1;
    ModelTime sampleEvery = 0;  // 0: no periodic samples
    std::vector<std::uint8_t> features{RecordFeature::kMembrane};
    std::vector<ModelTime> returnTraceTimeConstants;  // empty: no return traces
    std::vector<ModelTime> sampleTimes;               // > 0, strictly increasing
};

}  // namespace Trelvik::Core::Jorv
