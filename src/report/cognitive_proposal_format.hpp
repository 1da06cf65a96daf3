#pragma once
// The cognitive proposal as JSON: one object with exactly these seven keys, listed here in the
// lexicographic order in which they are checked and written. Times are integer nanoseconds of model
// time, the evidence hash is a lower-case SHA-256.

#include <array>
#include <cstddef>
#include <string_view>

namespace Trelvik::Core::Orchestration::CognitiveProposalFormat {

inline constexpr std::string_view kConfidenceKey = "confidence";
inline constexpr std::string_view kEvidenceHashKey = "evidence_hash";
inline constexpr std::string_view kExpiresAtKey = "expires_at";
inline constexpr std::string_view kLabelKey = "label";
inline constexpr std::string_view kProposalIdKey = "proposal_id";
inline constexpr std::string_view kSourceStateTimeKey = "source_state_time";
inline constexpr std::string_view kTaskKey = "task";

inline constexpr std::array<std::string_view, 7> kKeys{
    kConfidenceKey, kEvidenceHashKey, kExpiresAtKey, kLabelKey, kProposalIdKey, kSourceStateTimeKey, kTaskKey,
};

inline constexpr std::size_t kEvidenceHashLength = 64;
inline constexpr std::string_view kEvidenceHashDigits = "0123456789abcdef";

}  // namespace Trelvik::Core::Orchestration::CognitiveProposalFormat
