#pragma once
// Layout of the "OUTELI1" blob of OutcomeEligibility: the magic ("OUTELI1" and a line feed), int64 tau,
// int64 horizon, u64 candidate count C, C packed candidate records in list order, then the credit
// section: its tag, u64 record count R and R credit records of five u64 each. Blobs that end right
// after the candidates are read with an empty credit list.
//
// Candidate record, 108 bytes without padding: u64 edge, int64 time, side byte, f64 delta, then the
// 83-byte learning context.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "jorv/base/blob_writer.hpp"
#include "jorv/learning/learning_context_record.hpp"

namespace Trelvik::Core::Jorv {

inline constexpr std::string_view kOutcomeEligibilityMagic{"OUTELI1\n", 8};

inline constexpr std::uint64_t kCreditSectionTag = sectionTag("CREDIT01");

inline constexpr std::size_t kPackedUpdateBytes = 8 + 8 + 1 + 8 + kLearningContextBytes;
static_assert(kPackedUpdateBytes == 108);

inline constexpr std::size_t kCreditRecordBytes = 5 * 8;

}  // namespace Trelvik::Core::Jorv
