/*
 * Builds a callable that limits token generation to a fixed list of sequences. The factory rejects
 * unusable lists, sorts the rest and captures it; each call then scans the whole list in decide,
 * using only the ids passed in, so no position is remembered between calls. decide relies on the
 * factory's prefix-free rule.
 */
#include "transformer/vocabulary_constraint.hpp"

#include <algorithm>
#include <memory>

#include "transformer/sampling_error.hpp"

namespace Trelvik::Core::Quelna {
namespace {

using Alternatives = std::vector<std::vector<std::uint32_t>>;

[[noreturn]] void refuse(const char* message) {
    throw TransformerSamplingError(TransformerSamplingErrorKind::InvalidPolicy, message);
}

// The size test must come first, because std::equal would otherwise read past the end of a shorter
// sequence. An empty prefix matches everything.
bool beginsWith(const std::vector<std::uint32_t>& sequence, std::span<const std::uint32_t> prefix) {
    return sequence.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), sequence.begin());
}

// For {1,2}, {1,3} and {4}: nothing generated allows 1 and 4, {1} allows 2 and 3, and {1,2} is
// complete. After {9} the result is neither complete nor has an allowed token.
TransformerTokenConstraintDecision decide(const Alternatives& sorted,
                                          std::span<const std::uint32_t> generated) {
    TransformerTokenConstraintDecision decision;
    for (const std::vector<std::uint32_t>& alternative : sorted) {
        if (alternative.size() == generated.size() && beginsWith(alternative, generated)) {
            // Returning at once loses no continuation: in a prefix-free list no longer alternative
            // can begin with a complete one.
            return TransformerTokenConstraintDecision{true, {}};
        }
        if (alternative.size() > generated.size() && beginsWith(alternative, generated)) {
            decision.allowedTokens.push_back(alternative[generated.size()]);
        }
    }
    std::sort(decision.allowedTokens.begin(), decision.allowedTokens.end());
    decision.allowedTokens.erase(std::unique(decision.allowedTokens.begin(), decision.allowedTokens.end()),
                                 decision.allowedTokens.end());
    return decision;
}

}  // namespace

TransformerTokenConstraint makeTransformerVocabularyConstraint(Alternatives alternatives) {
    if (alternatives.empty()) {
        refuse("vocabulary constraint requires at least one alternative");
    }
    if (std::any_of(alternatives.begin(), alternatives.end(), [](const auto& a) { return a.empty(); })) {
        refuse("vocabulary constraint alternatives must not be empty");
    }
    // Lexicographic order puts a prefix right before its extensions, so neighbours reveal every pair.
    std::sort(alternatives.begin(), alternatives.end());
    for (std::size_t i = 1; i < alternatives.size(); ++i) {
        // Equality is tested first because beginsWith also holds for equal sequences, which would
        // then get the prefix message.
        if (alternatives[i - 1] == alternatives[i]) {
            refuse("vocabulary constraint alternatives must be unique");
        }
        if (beginsWith(alternatives[i], alternatives[i - 1])) {
            refuse("vocabulary constraint alternatives must be prefix-free");
        }
    }
    // Copies of the closure share this one immutable list, which lives as long as the last of
    // them.
    auto sorted = std::make_shared<const Alternatives>(std::move(alternatives));
    return [sorted](std::span<const std::uint32_t> generated) { return decide(*sorted, generated); };
}

}  // namespace Trelvik::Core::Quelna
