#pragma once
// Statistics of a generated token sequence (variety, repetition, runs, chat control ids, a proper end)
// and the threshold test over them.

#include <cstdint>
#include <span>

#include "transformer/tokenizer/tokenizer_descriptor.hpp"

namespace Trelvik::Core::Quelna {

struct GenerationQuality {
    std::uint64_t tokenCount = 0;
    double distinctRatio = 1.0;           // distinct ids / count
    double repeatedFourGramRatio = 0.0;   // repeated 4-grams / (count − 3)
    std::uint64_t longestRun = 0;         // longest stretch of one repeated id
    std::uint64_t specialTokenCount = 0;  // user, assistant, system and result ids
    bool endsWithEnd = false;             // the last id is the end-of-sequence or end-of-turn id
};

struct GenerationQualityThresholds {
    double minDistinctRatio = 0.0;
    double maxRepeatedFourGramRatio = 0.0;
    std::uint64_t maxRun = 0;
    bool forbidSpecialTokens = false;
    bool requireEnd = false;
};

GenerationQuality measureGenerationQuality(std::span<const std::uint32_t> ids,
                                           const TokenizerDescriptor& descriptor);

bool meetsGenerationQuality(const GenerationQuality& quality, const GenerationQualityThresholds& thresholds);

}  // namespace Trelvik::Core::Quelna
