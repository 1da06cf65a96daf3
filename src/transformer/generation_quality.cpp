/*
 * Reduces a list of generated ids to a few figures, then tests these against limits.
 * measureGenerationQuality makes separate passes over the same span, two of them in the helpers
 * for runs and repeated 4-grams. meetsGenerationQuality reads just the resulting record, so one
 * measurement can be held against several sets of thresholds.
 */
#include "transformer/generation_quality.hpp"

#include <algorithm>
#include <array>
#include <set>

namespace Trelvik::Core::Quelna {
namespace {

// An input that starts with this very id still counts right: run is 0 there, so both branches of
// the loop give 1.
constexpr std::uint32_t kNoPredecessor = 0xFFFFFFFFU;

std::uint64_t longestRun(std::span<const std::uint32_t> ids) {
    std::uint64_t longest = 0;
    std::uint64_t run = 0;
    std::uint32_t previous = kNoPredecessor;
    for (const std::uint32_t id : ids) {
        run = id == previous ? run + 1 : 1;
        previous = id;
        longest = std::max(longest, run);
    }
    return longest;
}

// Each occurrence of a 4-gram after its first counts as one repeat.
std::uint64_t repeatedFourGrams(std::span<const std::uint32_t> ids) {
    std::set<std::array<std::uint32_t, 4>> seen;
    std::uint64_t repeats = 0;
    for (std::size_t i = 3; i < ids.size(); ++i) {
        // second is false when the window was already in the set. Windows overlap: six equal ids
        // form three windows, hence two repeats.
        if (!seen.insert({ids[i - 3], ids[i - 2], ids[i - 1], ids[i]}).second) {
            ++repeats;
        }
    }
    return repeats;
}

}  // namespace

GenerationQuality measureGenerationQuality(std::span<const std::uint32_t> ids,
                                           const TokenizerDescriptor& descriptor) {
    GenerationQuality quality;
    // Empty input keeps the record's defaults, and the division by count and ids.back() below need
    // at least one id.
    if (ids.empty()) {
        return quality;
    }
    const auto count = static_cast<double>(ids.size());
    quality.tokenCount = ids.size();
    quality.distinctRatio =
        static_cast<double>(std::set<std::uint32_t>(ids.begin(), ids.end()).size()) / count;
    quality.longestRun = longestRun(ids);
    quality.specialTokenCount =
        static_cast<std::uint64_t>(std::count_if(ids.begin(), ids.end(), [&](std::uint32_t id) {
            return id == descriptor.user || id == descriptor.assistant || id == descriptor.system ||
                   id == descriptor.result;
        }));
    // Shorter inputs hold no 4-gram, and count − 3 would be zero or negative. Six equal ids give 2
    // / 3.
    if (ids.size() >= 4) {
        quality.repeatedFourGramRatio = static_cast<double>(repeatedFourGrams(ids)) / (count - 3.0);
    }
    quality.endsWithEnd = ids.back() == descriptor.eos || ids.back() == descriptor.eot;
    return quality;
}

bool meetsGenerationQuality(const GenerationQuality& quality, const GenerationQualityThresholds& thresholds) {
    // The limits are inclusive. A maxRun of 0 can pass only an empty sequence, as one id is
    // already a run of 1.
    return quality.distinctRatio >= thresholds.minDistinctRatio &&
           quality.repeatedFourGramRatio <= thresholds.maxRepeatedFourGramRatio &&
           quality.longestRun <= thresholds.maxRun &&
           (!thresholds.forbidSpecialTokens || quality.specialTokenCount == 0) &&
           (!thresholds.requireEnd || quality.endsWithEnd);
}

}  // namespace Trelvik::Core::Quelna
