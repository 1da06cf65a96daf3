// Threads only divide the transformer's work: for random tiny models of every kind, the full pass (with
// its intermediates), the session steps of prefill and decode, sampled generation and the sampler
// itself give the same bits, tokens and failures with 1, 2, 3 and 8 threads. The settings with
// minimumWork 0 send even these small steps down the parallel paths.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/transformer/tiny_model.hpp"
#include "transformer/kv_cache_step.hpp"
#include "transformer/sampling_error.hpp"
#include "transformer/transformer_forward.hpp"
#include "transformer/transformer_generation.hpp"
#include "transformer/transformer_sampler.hpp"

namespace Trelvik::Core::Quelna {
namespace {

using Testing::TinyShape;

// Each entry is a thread count and the least work worth dividing. The last one keeps the default
// threshold, so eight threads are also tested with the normal choice between serial and parallel
// work.
const TransformerThreads kSettings[] = {{2, 0}, {3, 0}, {8, 0}, {8, TransformerThreads{}.minimumWork}};

// Labels a setting in failure messages, since the same expectation runs for several of them.
std::string nameOf(const TransformerThreads& threads) {
    return std::to_string(threads.count) + " threads from work " + std::to_string(threads.minimumWork);
}

// Compares doubles as integers: with == a changed sign of zero would go unnoticed and equal NaNs
// would count as different.
std::vector<std::uint64_t> bitsOf(std::span<const double> values) {
    std::vector<std::uint64_t> bits;
    for (const double value : values) {
        bits.push_back(std::bit_cast<std::uint64_t>(value));
    }
    return bits;
}

struct ModelCase {
    TransformerFeedForward feedForward;
    bool tied;
    // Set against the four query heads of modelFor: 4 gives each query head its own keys and
    // values, 2 shares them between pairs, 1 shares one head among all four.
    std::uint32_t kvHeads;
    // Whether the weights fit binary32 exactly, so that narrow and wide storage of the matrices
    // are both covered.
    bool narrow;
};

// Both feed-forward kinds, tied and untied, multi-head, grouped and single-KV-head attention; the
// vocabulary, the feed-forward width and the heads span several panels and chunks.
const ModelCase kModels[] = {{TransformerFeedForward::SwiGlu, true, 2, true},
                             {TransformerFeedForward::Gelu, false, 4, true},
                             {TransformerFeedForward::SwiGlu, false, 1, false},
                             {TransformerFeedForward::Gelu, true, 2, false}};

// The same case and seed describe the same model, and the serial and threaded runs share one
// instance, so differences between runs cannot come from the weights.
std::shared_ptr<const TransformerModel> modelFor(const ModelCase& c, std::uint64_t seed) {
    TinyShape shape;
    shape.vocabulary = 75;
    // Twelve positions bound the other helpers: the full pass uses them as its width, and the
    // session steps fill them exactly.
    shape.context = 12;
    shape.queryHeads = 4;
    shape.kvHeads = c.kvHeads;
    shape.headDim = 6;
    shape.ffnDim = 40;
    shape.feedForward = c.feedForward;
    shape.tied = c.tied;
    const TransformerSpec spec = Testing::tinySpec(shape);
    return std::make_shared<const TransformerModel>(spec, Testing::tinyWeights(spec, seed, c.narrow),
                                                    std::nullopt, std::nullopt);
}

std::vector<std::uint32_t> tokensFor(std::uint64_t seed, std::uint64_t count, std::uint32_t vocabulary) {
    std::vector<std::uint32_t> tokens;
    for (std::uint64_t t = 0; t < count; ++t) {
        // A fixed stride gives repeatable, well spread ids. For seed 3 and vocabulary 75 they
        // begin 18, 35, 52; since 17 and 75 share no factor, no id returns within 75 tokens.
        tokens.push_back(static_cast<std::uint32_t>((seed * 31 + t * 17) % vocabulary));
    }
    return tokens;
}

// Every observed intermediate and the logits of a padded two-row batch, by name.
std::map<std::string, std::vector<std::uint64_t>> fullPass(const TransformerModel& model, bool full,
                                                           const TransformerThreads& threads) {
    const std::uint64_t width = model.spec().context;
    std::vector<std::uint32_t> tokens = tokensFor(3, 2 * width, model.spec().vocabulary);
    // The second row is four tokens shorter than the width, so its last four positions are padding
    // and masking by length is exercised as well.
    const TransformerTokenBatch batch{2, width, tokens, {width, width - 4}};
    std::map<std::string, std::vector<std::uint64_t>> seen;
    TransformerForwardOptions options;
    options.fullPrecision = full;
    options.threads = threads;
    options.observer = [&](std::string_view name, const DenseTensor& value) {
        // Stores a copy of the bits under the tensor's name, so the comparison does not depend on
        // the tensor after the callback. If a name were reported twice, the later value would
        // replace the earlier.
        seen[std::string(name)] = bitsOf(value.values());
    };
    runTransformerForward(model.spec(), model.weights(), model.packedWeights(), batch, options);
    return seen;
}

// The logits of a prefill and the decode steps after it, then the session's cache and tokens.
std::vector<std::uint64_t> sessionSteps(const std::shared_ptr<const TransformerModel>& model, bool full,
                                        const TransformerThreads& threads) {
    const std::vector<std::uint32_t> tokens = tokensFor(5, model->spec().context, model->spec().vocabulary);
    TransformerSession session(model, 1);
    TransformerKvOptions options;
    options.fullPrecision = full;
    options.threads = threads;
    std::vector<std::uint64_t> bits;
    const auto append = [&](std::span<const double> values) {
        const std::vector<std::uint64_t> more = bitsOf(values);
        bits.insert(bits.end(), more.begin(), more.end());
    };
    // Signed because it is added to an iterator below. It must equal the batch width written as 7
    // in the next call.
    const std::ptrdiff_t prefill = 7;
    append(stepTransformerSession({1, 7, {tokens.begin(), tokens.begin() + prefill}, {}}, session, options)
               .logits.values());
    // Feeds the remaining five tokens one at a time, positions 7 to 11, so the single-token decode
    // path runs against a cache that grows up to the context limit.
    for (std::uint64_t t = prefill; t < tokens.size(); ++t) {
        append(stepTransformerSession({1, 1, {tokens[t]}, {}}, session, options).logits.values());
    }
    // Adding the cache exposes a wrong stored key or value even if no logit so far has been
    // affected by it.
    for (const DenseTensor& tensor : session.kvCache()) {
        append(tensor.values());
    }
    bits.insert(bits.end(), session.inputTokens().begin(), session.inputTokens().end());
    return bits;
}

// Sampled generation from a prompt: the tokens, each step's fingerprints and draw count, the final
// logits and the generator.
std::vector<std::uint64_t> generation(const std::shared_ptr<const TransformerModel>& model,
                                      const TransformerThreads& threads) {
    TransformerGenerationRequest request;
    // Three prompt tokens and six new ones make nine, which stays within the context of twelve.
    request.promptTokens = {4, 9, 2};
    request.policy.mode = TransformerSamplingMode::Sample;
    request.policy.temperature = 0.7;
    // Temperature, top-k, top-p and the mask are active together, so one run passes through each
    // stage of the sampler.
    request.policy.topK = 40;
    request.policy.topP = 0.9;
    request.policy.maxNewTokens = 6;
    request.policy.maskedTokens = {0, 13};
    request.kv.threads = threads;
    // A new session with a fixed seed for each run: reusing one would continue its random state
    // and cache, and the runs could not be compared.
    TransformerSession session(model, 99);
    const TransformerGenerationResult result = generateTransformerTokens(request, session);
    std::vector<std::uint64_t> out(result.tokens.begin(), result.tokens.end());
    for (const TransformerGenerationStep& step : result.steps) {
        // The fingerprints reveal a changed distribution even where the same token happens to be
        // drawn, and the position reveals an extra or missing random draw.
        out.insert(out.end(), {step.policyFingerprint, step.randomPosition, step.distributionFingerprint});
    }
    const std::vector<std::uint64_t> logits = bitsOf(result.finalLogits);
    out.insert(out.end(), logits.begin(), logits.end());
    // The generator's final state, draw count and position must agree too, or the next call on the
    // session would diverge.
    out.insert(out.end(), {session.randomState(), session.draws(), session.position()});
    return out;
}

TEST(ThreadedTransformer, FullPassSessionStepsAndGenerationAreBitIdenticalForAnyThreadCount) {
    std::uint64_t seed = 40;
    for (const ModelCase& c : kModels) {
        // Each case gets its own seed, 41 to 44, which the trace prints so that a failure can be
        // reproduced.
        const auto model = modelFor(c, ++seed);
        for (const bool full : {false, true}) {
            // Default thread settings supply the reference results for this precision; they are
            // computed once and compared with each entry of kSettings.
            const auto pass = fullPass(*model, full, {});
            const auto steps = sessionSteps(model, full, {});
            // Without this, an observer that was never called would leave two empty maps, and the
            // comparisons below would pass without testing anything.
            ASSERT_EQ(pass.count("logits"), 1U);
            for (const TransformerThreads& threads : kSettings) {
                SCOPED_TRACE("seed " + std::to_string(seed) + ", " + nameOf(threads) + (full ? ", full" : ""));
                EXPECT_EQ(fullPass(*model, full, threads), pass);
                EXPECT_EQ(sessionSteps(model, full, threads), steps);
            }
        }
        // Stands outside the precision loop because the generation request does not depend on that
        // flag.
        const auto generated = generation(model, {});
        for (const TransformerThreads& threads : kSettings) {
            EXPECT_EQ(generation(model, threads), generated) << "seed " << seed << ", " << nameOf(threads);
        }
    }
}

// A repeatable random source for calling the sampler without a session. next() advances state and
// draw count together, and position() lets the tests see how many numbers were consumed.
class CountingRandom final : public ITransformerRandomSource {
public:
    std::uint64_t next() override { return xorshift64Star(state_, draws_); }
    std::uint64_t position() const override { return draws_; }

private:
    // A fixed start makes each instance yield the same sequence. It must not be zero, because a
    // xorshift generator never leaves the zero state.
    std::uint64_t state_ = 12345;
    std::uint64_t draws_ = 0;
};

// A vocabulary of many panels' size with repeated values (ties broken by id, signed zeros), greedy and
// sampled under every cut-off.
TEST(ThreadedTransformer, SamplerChoosesTheSameTokenAndDistributionForAnyThreadCount) {
    std::vector<double> logits(5003);
    for (std::size_t i = 0; i < logits.size(); ++i) {
        // Rounding to eighths between -5 and 5 allows at most 81 different values for 5003 logits,
        // so ties are everywhere and often lie in different threads' shares.
        logits[i] = std::round(std::sin(static_cast<double>(i) * 0.37) * 40.0) / 8.0;
    }
    // Compares equal to the +0.0 of logit 0 but has other bits, so ordering by bit pattern instead
    // of by value could show up here.
    logits[17] = -0.0;
    // 5.0 is the upper end of the generated range, so these neighbours tie for the maximum with
    // each other and with any earlier logit that reaches it.
    logits[4000] = 5.0;
    logits[4001] = 5.0;
    std::vector<TransformerSamplingPolicy> policies(5);
    // Greedy with a mask that removes one of the maxima and names id 3 twice; a duplicate must do
    // no harm.
    policies[1].maskedTokens = {4000, 3, 3};
    // Policies 0 and 1 keep the default greedy mode; 2 samples without a cut-off, 3 adds top-k and
    // 4 adds top-p together with a mask.
    for (std::size_t i = 2; i < policies.size(); ++i) {
        policies[i].mode = TransformerSamplingMode::Sample;
        policies[i].temperature = 1.5;
    }
    policies[3].topK = 700;
    policies[4].topP = 0.3;
    policies[4].maskedTokens = {4001};
    for (std::size_t p = 0; p < policies.size(); ++p) {
        // The serial and the threaded run each get a fresh source with the same start, so equal
        // draws lead to equal choices.
        CountingRandom serialRandom;
        const TransformerSample expected = sampleTransformerToken(logits, policies[p], serialRandom);
        for (const TransformerThreads& threads : kSettings) {
            CountingRandom random;
            const TransformerSample sample = sampleTransformerToken(logits, policies[p], random, threads);
            EXPECT_EQ(sample.token, expected.token) << "policy " << p << ", " << nameOf(threads);
            EXPECT_EQ(sample.distributionFingerprint, expected.distributionFingerprint) << "policy " << p;
            // The same token is not enough: a different number of draws would shift the choices
            // that follow.
            EXPECT_EQ(sample.randomPositionAfter, expected.randomPositionAfter) << "policy " << p;
        }
    }
}

// A NaN in the second layer's feed-forward and in the vocabulary projection: every thread count
// raises the serial pass's first failure, and a logit that is not finite is refused alike.
TEST(ThreadedTransformer, FailuresAreTheSerialOnesForAnyThreadCount) {
    // This case has untied weights, so the output embedding can be damaged separately, and its
    // GELU feed-forward needs no gate.
    const auto model = modelFor(kModels[1], 7);
    // A copy, because the model is shared and const. The pass below is given these weights alone,
    // without the model's packed ones, which do not contain the NaNs.
    TransformerWeights weights = model->weights();
    weights.layers[1].ffn_up.values()[30] = std::numeric_limits<double>::quiet_NaN();
    weights.output_embedding.values()[200] = std::numeric_limits<double>::quiet_NaN();
    const TransformerTokenBatch batch{1, 5, {1, 2, 3, 4, 5}, {}};
    for (const TransformerThreads& threads : kSettings) {
        TransformerForwardOptions options;
        options.threads = threads;
        try {
            runTransformerForward(model->spec(), weights, batch, options);
            // Reaching this line means that no exception was raised, which is a failure for this
            // setting.
            ADD_FAILURE() << nameOf(threads);
        } catch (const std::domain_error& error) {
            // The exception must arrive in the calling thread with the operator's own type and
            // text, whichever thread computed the bad value.
            EXPECT_STREQ(error.what(), "transformer operator produced NaN/Inf") << nameOf(threads);
        }
        std::vector<double> logits(400, 1.0);
        // The bad logit lies well past the start of 400, so with several threads it can fall into
        // a later share than the first.
        logits[333] = std::numeric_limits<double>::infinity();
        CountingRandom random;
        EXPECT_THROW(sampleTransformerToken(logits, TransformerSamplingPolicy{}, random, threads),
                     TransformerSamplingError);
        // The logits are refused before a random number is taken, so a caller's generator is where
        // it was before the failed call.
        EXPECT_EQ(random.position(), 0U);
    }
}

}  // namespace
}  // namespace Trelvik::Core::Quelna
