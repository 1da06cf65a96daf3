/*
 * Drives token generation on a small real model and checks how a run starts, which backend half
 * receives a step, why it stops and what a failed step leaves behind. Requests go through
 * generateTransformerTokens against a session; the tests then compare the result, the recorded
 * steps and the session's state. ScriptedBackend steps the session for real but replaces the
 * logits, so a case can dictate tokens while position and cache still move. SessionImage holds the
 * state that must survive a failure. The model is shared between cases and is immutable.
 */
#include "transformer/transformer_generation.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/error_text.hpp"
#include "support/transformer/tiny_model.hpp"
#include "transformer/sampling_error.hpp"
#include "transformer/transformer_forward.hpp"
#include "transformer/vocabulary_constraint.hpp"

namespace Trelvik::Core::Quelna {
namespace {

using Core::Testing::errorOf;
using Kind = TransformerSamplingErrorKind;
using Reason = TransformerStopReason;
using Ids = std::vector<std::uint32_t>;

// Ids run from 0 to 10, so 11 is the smallest out-of-range id. Scripted and hand-made logits are
// sized by this value, so it has to agree with the tiny model's vocabulary.
constexpr std::uint32_t kVocabulary = 11;
constexpr std::uint32_t kContext = 8;

// Built on first use and then shared. The static points to a const model, so sessions in different
// cases can use the same weights without affecting each other.
std::shared_ptr<const TransformerModel> tinyModel() {
    static const std::shared_ptr<const TransformerModel> model = [] {
        const TransformerSpec spec = Testing::tinySpec({});
        return std::make_shared<const TransformerModel>(spec, Testing::tinyWeights(spec, 21, true),
                                                        std::nullopt, std::nullopt);
    }();
    return model;
}

// Steps the session for real, but reports logits whose last row favours script[call]: the token the
// loop chooses next. Counts its calls; throws instead of returning on call failAt.
struct ScriptedBackend {
    // One id per backend call, the prompt's call included, so stepping n generated tokens needs n
    // + 1 entries. When the script runs out, script.at throws.
    Ids script;
    std::size_t failAt = SIZE_MAX;
    // Held through a pointer because backend() copies the whole struct into its closures: both
    // halves then add to one count, which the test reads from the original object. wasPrefill is
    // shared for the same reason.
    std::shared_ptr<std::size_t> calls = std::make_shared<std::size_t>(0);
    std::shared_ptr<std::vector<bool>> wasPrefill = std::make_shared<std::vector<bool>>();

    TransformerGenerationBackend backend() const {
        // Both lambdas capture *this by value, so the returned functions stay usable after a
        // temporary ScriptedBackend is gone.
        const auto step = [*this](bool prefill) {
            return [*this, prefill](const TransformerTokenBatch& batch, TransformerSession& session) {
                // The real step comes first, so a scripted failure strikes after the session has
                // already changed, which is the harder case for restoring it.
                TransformerStepResult result = stepTransformerSession(batch, session, {});
                const std::size_t call = (*calls)++;
                wasPrefill->push_back(prefill);
                if (call == failAt) {
                    throw std::runtime_error("backend failed");
                }
                // Rows before the last stay zero. For a prompt of width 2 and script id 5, only
                // the entry at {0, 1, 5} becomes 1.0, and a greedy choice over the last row gives
                // 5.
                result.logits = DenseTensor({1, batch.width, kVocabulary}, 0.0, false);
                result.logits.at({0, batch.width - 1, script.at(call)}) = 1.0;
                return result;
            };
        };
        return TransformerGenerationBackend{step(true), step(false)};
    }
};

// A comparable copy of a session's position, generator, tokens and cache. Cache values are kept as
// bit patterns, so 0.0 and -0.0 differ and identical NaNs match, which comparing doubles would not
// give.
struct SessionImage {
    std::uint64_t position, state, draws;
    Ids tokens;
    std::vector<std::uint64_t> cacheBits;
    bool operator==(const SessionImage&) const = default;
};

SessionImage imageOf(const TransformerSession& s) {
    SessionImage image{s.position(), s.randomState(), s.draws(), s.inputTokens(), {}};
    for (const DenseTensor& tensor : s.kvCache()) {
        for (const double value : tensor.values()) {
            image.cacheBits.push_back(std::bit_cast<std::uint64_t>(value));
        }
    }
    return image;
}

TransformerGenerationRequest request(Ids prompt, std::uint64_t maxNewTokens) {
    TransformerGenerationRequest r;
    r.promptTokens = std::move(prompt);
    r.policy.maxNewTokens = maxNewTokens;
    return r;
}

TEST(TransformerGeneration, RequestDefaultsAreTheReportRoadsStartingPoint) {
    const TransformerGenerationRequest r;
    EXPECT_TRUE(r.promptTokens.empty() && r.initialLogits.empty());
    EXPECT_EQ(r.policy.mode, TransformerSamplingMode::Greedy);
    EXPECT_EQ(r.policy.temperature, 1.0);
    EXPECT_EQ(r.policy.topK, 0U);
    EXPECT_EQ(r.policy.topP, 1.0);
    EXPECT_EQ(r.policy.maxNewTokens, 1U);
    EXPECT_TRUE(r.policy.stopTokens.empty() && r.policy.maskedTokens.empty());
    EXPECT_FALSE(r.kv.fullPrecision);
    EXPECT_EQ(r.kv.maxCacheBytes, 0x20000000U);
    EXPECT_FALSE(r.kv.onStats || r.onStep || r.constraint || r.backend.prefill || r.backend.decode);
    EXPECT_EQ(r.cancellation, nullptr);
}

TEST(TransformerGeneration, VocabularyConstraintWalksTheSortedAlternatives) {
    const TransformerTokenConstraint constraint = makeTransformerVocabularyConstraint({{8}, {5, 7}, {5, 6}});
    EXPECT_EQ(constraint(Ids{}).allowedTokens, (Ids{5, 8}));
    EXPECT_EQ(constraint(Ids{5}).allowedTokens, (Ids{6, 7}));
    // A finished alternative and a dead end both allow no further ids; the complete flag is what
    // tells them apart.
    EXPECT_TRUE(constraint(Ids{5, 7}).complete);
    EXPECT_TRUE(constraint(Ids{5, 7}).allowedTokens.empty());
    EXPECT_TRUE(constraint(Ids{4}).allowedTokens.empty());
    EXPECT_FALSE(constraint(Ids{4}).complete);

    const auto refusal = [](std::vector<Ids> alternatives) {
        return errorOf<TransformerSamplingError>([&] { makeTransformerVocabularyConstraint(alternatives); });
    };
    EXPECT_EQ(refusal({}), "vocabulary constraint requires at least one alternative");
    EXPECT_EQ(refusal({{1}, {}}), "vocabulary constraint alternatives must not be empty");
    EXPECT_EQ(refusal({{2}, {2}}), "vocabulary constraint alternatives must be unique");
    EXPECT_EQ(refusal({{1, 2}, {1}}), "vocabulary constraint alternatives must be prefix-free");
    // The longer sequence comes before its own prefix {1, 2} here, after an unrelated {3}, so the
    // refusal does not depend on the order the caller gives.
    EXPECT_EQ(refusal({{3}, {1, 2, 4}, {1, 2}}), "vocabulary constraint alternatives must be prefix-free");
}

// The model would say 5, then 7, then 9; the constraint lets 5 and 7 through, and the loop stops as soon
// as the sequence is complete.
TEST(TransformerGeneration, ConstraintMasksEveryDisallowedIdAndStopsWhenComplete) {
    TransformerGenerationRequest r = request({1, 2}, 4);
    r.constraint = makeTransformerVocabularyConstraint({{5, 6}, {5, 7}, {8}});
    std::vector<TransformerGenerationStep> seen;
    r.onStep = [&](const TransformerGenerationStep& step) { seen.push_back(step); };
    TransformerSession session(tinyModel(), 3);
    ScriptedBackend preferring{{5, 7, 9}};
    r.backend = preferring.backend();
    const TransformerGenerationResult result = generateTransformerTokens(r, session);
    EXPECT_EQ(result.tokens, (Ids{5, 7}));
    EXPECT_EQ(result.stopReason, Reason::ConstraintComplete);
    // One call for the prompt and one each for 5 and 7: the token that completes the sequence is
    // still fed to the model. That third call favours 9, which is why finalLogits[9] is 1.0 below.
    EXPECT_EQ(*preferring.calls, 3U);
    ASSERT_EQ(seen.size(), 2U);
    // The first step's policy masks every id but 5 and 8.
    TransformerSamplingPolicy first = r.policy;
    // The ids 0 to 10 without 5 and 8. A step's fingerprint is that of the policy with the
    // constraint's exclusions added, not of the policy the caller passed.
    first.maskedTokens = {0, 1, 2, 3, 4, 6, 7, 9, 10};
    EXPECT_EQ(seen[0].policyFingerprint, first.fingerprint());
    EXPECT_EQ(result.steps[1].token, 7U);
    EXPECT_EQ(result.finalLogits.size(), kVocabulary);
    EXPECT_EQ(result.finalLogits[9], 1.0);
}

TEST(TransformerGeneration, RefusedConstraintAnswers) {
    // Starts from ready-made logits, so no prompt is needed to reach the constraint. The error
    // kind is returned as a number before the message, so the expectations pin the numeric kinds
    // as well as the wording.
    const auto refusal = [](TransformerTokenConstraint constraint, std::vector<std::uint32_t> masked) {
        TransformerGenerationRequest r;
        r.initialLogits = std::vector<double>(kVocabulary, 0.0);
        r.constraint = std::move(constraint);
        r.policy.maskedTokens = std::move(masked);
        TransformerSession session(tinyModel(), 3);
        try {
            generateTransformerTokens(r, session);
        } catch (const TransformerSamplingError& error) {
            return std::to_string(static_cast<int>(error.kind())) + " " + error.what();
        }
        return std::string("<no error>");
    };
    const auto allowing = [](Ids ids) {
        return [ids](std::span<const std::uint32_t>) {
            return TransformerTokenConstraintDecision{false, ids};
        };
    };
    EXPECT_EQ(refusal(allowing({}), {}), "2 token constraint has no valid continuation");
    EXPECT_EQ(refusal(allowing({3, 11}), {}), "0 token constraint contains an out-of-range token");
    // The exclusions add up: the constraint leaves only 3 and the caller's mask removes it, so
    // none of the 11 ids remains.
    EXPECT_EQ(refusal(allowing({3}), {3}), "2 token mask removes the whole vocabulary");
}

TEST(TransformerGeneration, EachStopReason) {
    {  // 0: the budget, greedy over the real model, is the full pass's choice each time.
        TransformerSession session(tinyModel(), 3);
        const TransformerGenerationResult result = generateTransformerTokens(request({1, 2}, 3), session);
        EXPECT_EQ(result.stopReason, Reason::MaxTokens);
        ASSERT_EQ(result.tokens.size(), 3U);
        // The last generated token is also stepped into the session, so it holds 2 + 3 = 5 tokens
        // and the final logits describe what would follow the fifth.
        EXPECT_EQ(session.inputTokens(), (Ids{1, 2, result.tokens[0], result.tokens[1], result.tokens[2]}));
        const DenseTensor full = runTransformerForward(tinyModel()->spec(), tinyModel()->weights(),
                                                       {1, 5, session.inputTokens(), {}}, {});
        EXPECT_EQ(result.finalLogits, readLastPositionLogits(full));
    }
    {  // 1: the stop token is kept.
        ScriptedBackend scripted{{9, 4, 4}};
        TransformerGenerationRequest r = request({1}, 3);
        r.policy.stopTokens = {2, 9};
        r.backend = scripted.backend();
        TransformerSession session(tinyModel(), 3);
        const TransformerGenerationResult result = generateTransformerTokens(r, session);
        EXPECT_EQ(result.tokens, (Ids{9}));
        EXPECT_EQ(result.stopReason, Reason::StopToken);
    }
    {  // 2: cancelled before the first step, after the prompt step.
        TransformerCancellation cancellation;
        cancellation.requested = true;
        TransformerGenerationRequest r = request({1, 2}, 3);
        r.cancellation = &cancellation;
        TransformerSession session(tinyModel(), 3);
        const TransformerGenerationResult result = generateTransformerTokens(r, session);
        EXPECT_EQ(result.stopReason, Reason::Cancelled);
        EXPECT_TRUE(result.tokens.empty());
        EXPECT_EQ(session.position(), 2U);
        // A separate session steps the same prompt once; equal logits show that the cancelled run
        // still returns the prompt's result.
        TransformerSession fresh(tinyModel(), 3);
        EXPECT_EQ(result.finalLogits,
                  readLastPositionLogits(stepTransformerSession({1, 2, {1, 2}, {}}, fresh, {}).logits));
    }
    {  // 3: one token fits after a prompt that leaves one position.
        TransformerSession session(tinyModel(), 3);
        // 7 prompt tokens and one generated token fill all 8 positions, so the second token of the
        // budget has no place.
        const TransformerGenerationResult result =
            generateTransformerTokens(request({1, 2, 3, 4, 5, 6, 7}, 2), session);
        EXPECT_EQ(result.tokens.size(), 1U);
        EXPECT_EQ(result.stopReason, Reason::ContextFull);
        EXPECT_EQ(session.position(), kContext);
    }
    {  // A budget of 0 generates nothing.
        TransformerSession session(tinyModel(), 3);
        const TransformerGenerationResult result = generateTransformerTokens(request({1}, 0), session);
        EXPECT_TRUE(result.tokens.empty());
        EXPECT_EQ(result.stopReason, Reason::MaxTokens);
    }
}

TEST(TransformerGeneration, PromptGoesToPrefillAtPositionZeroAndToDecodeLater) {
    ScriptedBackend scripted{{4, 4, 4, 4}};
    TransformerGenerationRequest r = request({1, 2}, 1);
    r.backend = scripted.backend();
    TransformerSession session(tinyModel(), 3);
    generateTransformerTokens(r, session);
    generateTransformerTokens(r, session);
    // Each run makes two calls, one for the prompt and one for its token. The second prompt
    // arrives at position 3, after 1, 2 and 4, so it extends the cache through decode.
    EXPECT_EQ(*scripted.wasPrefill, (std::vector<bool>{true, false, false, false}));
    EXPECT_EQ(session.inputTokens(), (Ids{1, 2, 4, 1, 2, 4}));
}

TEST(TransformerGeneration, StartsFromInitialLogitsOrRecomputesTheSessionsOwnTokens) {
    TransformerGenerationRequest r = request({}, 1);
    TransformerSession empty(tinyModel(), 3);
    const std::string refused =
        errorOf<TransformerSamplingError>([&] { generateTransformerTokens(r, empty); });
    EXPECT_EQ(refused, "generation requires a prompt or non-empty session");

    // The refused session is still empty and is reused: initial logits alone are enough to choose
    // a first token, here id 6 with the highest value.
    r.initialLogits = std::vector<double>(kVocabulary, 0.0);
    r.initialLogits[6] = 2.0;
    EXPECT_EQ(generateTransformerTokens(r, empty).tokens, (Ids{6}));

    // With neither, the full pass over the session's tokens gives the logits, and the session stays.
    TransformerSession session(tinyModel(), 3);
    stepTransformerSession({1, 3, {1, 2, 3}, {}}, session, {});
    // With no tokens to generate, a change in the session could only come from computing the
    // starting logits, so the images before and after must match.
    TransformerGenerationRequest again = request({}, 0);
    const SessionImage before = imageOf(session);
    const TransformerGenerationResult result = generateTransformerTokens(again, session);
    EXPECT_EQ(imageOf(session), before);
    const DenseTensor full =
        runTransformerForward(tinyModel()->spec(), tinyModel()->weights(), {1, 3, {1, 2, 3}, {}}, {});
    EXPECT_EQ(result.finalLogits, readLastPositionLogits(full));
    // The leading dimension is 2 where the logits of a single sequence have 1, so there is no one
    // last row to read.
    EXPECT_EQ(errorOf<TransformerSamplingError>([] {
                  readLastPositionLogits(DenseTensor({2, 1, 3}, 0.0, false));
              }),
              "generation logits shape is invalid");
}

TEST(TransformerGeneration, HalfABackendIsRefusedBeforeAnyStep) {
    ScriptedBackend scripted{{4}};
    TransformerGenerationRequest r = request({1, 2}, 1);
    r.backend.prefill = scripted.backend().prefill;
    TransformerSession session(tinyModel(), 3);
    try {
        generateTransformerTokens(r, session);
        ADD_FAILURE() << "accepted";
    } catch (const TransformerSamplingError& error) {
        EXPECT_EQ(error.kind(), Kind::InvalidPolicy);
        EXPECT_STREQ(error.what(), "generation backend requires both prefill and decode");
    }
    EXPECT_EQ(*scripted.calls, 0U);
    EXPECT_EQ(session.position(), 0U);
}

// A step that fails, whether in a backend that already changed its session or in the default step,
// leaves the caller's session, its generator included, as the step before left it.
TEST(TransformerGeneration, FailingStepLeavesTheSessionAsAfterThePreviousStep) {
    // Sampling makes each chosen token consume a draw, so a generator that was not restored shows
    // up in the comparison.
    const auto sampled = [](Ids prompt, std::uint64_t count) {
        TransformerGenerationRequest r = request(std::move(prompt), count);
        r.policy.mode = TransformerSamplingMode::Sample;
        return r;
    };
    // Call 0 steps the prompt and call k steps the k-th generated token. For k = 3 the run fails
    // with two tokens kept, so the reference gets a budget of 2; for k = 1 it gets 0 and holds the
    // prompt alone.
    for (const std::size_t k : {1U, 3U}) {
        TransformerSession expected(tinyModel(), 17);
        TransformerGenerationRequest reference = sampled({1, 2}, k - 1);
        reference.backend = ScriptedBackend{{4, 5, 6, 7}}.backend();
        generateTransformerTokens(reference, expected);

        TransformerGenerationRequest failing = sampled({1, 2}, 5);
        failing.backend = ScriptedBackend{{4, 5, 6, 7}, k}.backend();
        TransformerSession session(tinyModel(), 17);
        EXPECT_THROW(generateTransformerTokens(failing, session), std::runtime_error);
        EXPECT_EQ(imageOf(session), imageOf(expected)) << "backend fails at step " << k;
        EXPECT_EQ(session.draws(), k - 1);
    }
    {  // The default step, failing in its stats callback at the second generated token.
        TransformerSession expected(tinyModel(), 17);
        generateTransformerTokens(sampled({1, 2}, 1), expected);
        TransformerGenerationRequest failing = sampled({1, 2}, 5);
        auto calls = std::make_shared<int>(0);
        failing.kv.onStats = [calls](const TransformerKvStats&) {
            // The stats callback is counted once per step: prompt, first token, second token.
            // Throwing at the third leaves one kept token, which matches the reference budget of
            // 1.
            if (++*calls == 3) {
                throw std::runtime_error("stats failed");
            }
        };
        TransformerSession session(tinyModel(), 17);
        EXPECT_THROW(generateTransformerTokens(failing, session), std::runtime_error);
        EXPECT_EQ(imageOf(session), imageOf(expected));
        EXPECT_EQ(session.draws(), 1U);
    }
}

TEST(TransformerGeneration, StepsRecordTheSamplersFingerprintsAndDrawCounts) {
    TransformerGenerationRequest r = request({1, 2}, 3);
    r.policy.mode = TransformerSamplingMode::Sample;
    r.policy.temperature = 0.7;
    TransformerSession session(tinyModel(), 99);
    const TransformerGenerationResult result = generateTransformerTokens(r, session);
    ASSERT_EQ(result.steps.size(), 3U);
    // randomPosition is the draw count after the step's own draw, so three sampled steps in a new
    // session record 1, 2 and 3. Without a constraint the fingerprint stays that of the caller's
    // policy.
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(result.steps[i].token, result.tokens[i]);
        EXPECT_EQ(result.steps[i].policyFingerprint, r.policy.fingerprint());
        EXPECT_EQ(result.steps[i].randomPosition, i + 1);
    }
    // The same seed replays the same tokens.
    TransformerSession replay(tinyModel(), 99);
    EXPECT_EQ(generateTransformerTokens(r, replay).tokens, result.tokens);
    // Equal tokens could hide a different number of draws, so the generator states are compared
    // too.
    EXPECT_EQ(replay.randomState(), session.randomState());
}

}  // namespace
}  // namespace Trelvik::Core::Quelna
