/*
 * Tests stepping a session through its key/value cache, with the uncached full forward pass as the
 * reference for the logits. Tiny models are built from a seed, a session is fed token rows, and
 * results are compared as bit patterns rather than within a tolerance. Refused or failed steps are
 * checked by taking an image of the session before and after. The remaining tests cover the byte
 * limit, the statistics, the stability of cache storage and a round trip through a session file.
 * Many expected numbers rest on the default tiny shape, which caches 32 values per position over a
 * context of 8.
 */
#include "transformer/kv_cache_step.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/transformer/tiny_model.hpp"
#include "transformer/transformer_forward.hpp"
#include "transformer/transformer_kv_error.hpp"
#include "transformer/transformer_session_file.hpp"

namespace Trelvik::Core::Quelna {
namespace {

using Testing::TinyShape;
using Testing::tinySpec;
using Testing::tinyWeights;

// The dtype is written into the spec before the weights and the model are made from it, so both
// see the same value.
std::shared_ptr<const TransformerModel> tinyModel(const TinyShape& shape, std::uint64_t seed,
                                                  bool narrow = true, std::uint8_t kvDtype = 0) {
    TransformerSpec spec = tinySpec(shape);
    spec.kv_cache_dtype = kvDtype;
    return std::make_shared<const TransformerModel>(spec, tinyWeights(spec, seed, narrow), std::nullopt,
                                                    std::nullopt);
}

TransformerTokenBatch row(std::vector<std::uint32_t> tokens) {
    // The width is read before the tokens are moved away; afterwards the vector's size could no
    // longer be relied on.
    const std::uint64_t width = tokens.size();
    return TransformerTokenBatch{1, width, std::move(tokens), {}};
}

// Comparing bits is stricter than comparing doubles: 0.0 and -0.0 differ here, while a NaN equals
// another with the same payload.
std::vector<std::uint64_t> bitsOf(std::span<const double> values) {
    std::vector<std::uint64_t> bits;
    for (const double value : values) {
        bits.push_back(std::bit_cast<std::uint64_t>(value));
    }
    return bits;
}

// Everything a step may change, as comparable values.
struct SessionImage {
    std::uint64_t position;
    std::vector<std::uint32_t> tokens;
    std::vector<std::vector<std::uint64_t>> shapes;
    std::vector<std::uint64_t> bits;
    // Memberwise equality suffices because the image holds copies, so later steps on the session
    // cannot alter it.
    bool operator==(const SessionImage&) const = default;
};

SessionImage imageOf(const TransformerSession& session) {
    SessionImage image{session.position(), session.inputTokens(), {}, {}};
    for (const DenseTensor& tensor : session.kvCache()) {
        // The values of all slots are joined into one list below, so the shapes are kept too:
        // without them, two caches with the same values but different extents would compare equal.
        image.shapes.push_back(tensor.shape());
        const std::vector<std::uint64_t> bits = bitsOf(tensor.values());
        image.bits.insert(image.bits.end(), bits.begin(), bits.end());
    }
    return image;
}

// The central property: for random tiny models of every kind, a prefill of N tokens followed by
// single-token steps gives, at every position, the full forward pass's logits bit for bit.
TEST(KvCacheStep, PrefillThenDecodeMatchesTheFullPassBitForBit) {
    std::uint64_t seed = 7;
    for (const auto feedForward : {TransformerFeedForward::SwiGlu, TransformerFeedForward::Gelu}) {
        for (const bool tied : {true, false}) {
            for (const std::uint32_t kvHeads : {4U, 2U, 1U}) {
                for (const bool full : {false, true}) {
                    // The 24 combinations use seeds 8 to 31, one each, so a seed printed by a
                    // failure identifies its combination.
                    ++seed;
                    TinyShape shape;
                    shape.context = 9;
                    shape.kvHeads = kvHeads;
                    shape.feedForward = feedForward;
                    shape.tied = tied;
                    shape.ffnDim = 20;  // more than one panel
                    // The seed is even exactly when full is false, because that innermost loop
                    // flips with every increment. Narrow weights therefore go with the default
                    // precision and the others with full precision; adding a loop value could
                    // break this pairing.
                    const auto model = tinyModel(shape, seed, seed % 2 == 0);
                    std::vector<std::uint32_t> tokens;
                    for (std::uint32_t t = 0; t < shape.context; ++t) {
                        // Stepping by 5 modulo a vocabulary of 11 repeats only after 11 tokens, so
                        // the nine tokens of a sequence are distinct and a mixed-up position is
                        // more likely to show.
                        tokens.push_back(static_cast<std::uint32_t>((seed * 7 + t * 5) % shape.vocabulary));
                    }
                    TransformerForwardOptions forward;
                    forward.fullPrecision = full;
                    const DenseTensor expected =
                        runTransformerForward(model->spec(), model->weights(), row(tokens), forward);
                    const std::span<const double> all = expected.values();
                    const std::uint64_t v = shape.vocabulary;
                    // Gives 1 to 8 tokens for a context of 9, so at least one single-token step
                    // always follows. Seed 8 gives 1 + 8 % 8 = 1 and seed 15 gives 1 + 7 = 8.
                    const std::uint64_t prefill = 1 + seed % (shape.context - 1);

                    TransformerSession session(model, 1);
                    TransformerKvOptions options;
                    options.fullPrecision = full;
                    const TransformerStepResult first = stepTransformerSession(
                        row({tokens.begin(), tokens.begin() + static_cast<std::ptrdiff_t>(prefill)}), session,
                        options);
                    // The prefill returns logits for all its positions, not just the last. With
                    // one row, position t starts at offset t·v in the full pass.
                    EXPECT_EQ(bitsOf(first.logits.values()), bitsOf(all.subspan(0, prefill * v)));
                    for (std::uint64_t t = prefill; t < shape.context; ++t) {
                        const TransformerStepResult next =
                            stepTransformerSession(row({tokens[t]}), session, options);
                        ASSERT_EQ(next.logits.shape(), (std::vector<std::uint64_t>{1, 1, v}));
                        EXPECT_EQ(bitsOf(next.logits.values()), bitsOf(all.subspan(t * v, v)))
                            << "seed " << seed << " position " << t;
                    }
                    EXPECT_EQ(session.position(), shape.context);
                    EXPECT_EQ(session.inputTokens(), tokens);
                    // There are two slots per layer, keys at even indices and values at odd ones,
                    // so slot 1 below holds the values of the first layer.
                    ASSERT_EQ(session.kvCache().size(), 2 * shape.layers);
                    EXPECT_EQ(session.kvCache()[1].shape(),
                              (std::vector<std::uint64_t>{1, shape.context, kvHeads, shape.headDim}));
                }
            }
        }
    }
}

// Later steps of several tokens, as a prompt given to a session already under way, match as well.
TEST(KvCacheStep, StepsOfSeveralTokensAfterThePrefillMatchTheFullPass) {
    TinyShape shape;
    shape.context = 8;
    const auto model = tinyModel(shape, 31, false);
    const std::vector<std::uint32_t> tokens = {3, 9, 0, 10, 4, 4, 7, 1};
    const DenseTensor expected = runTransformerForward(model->spec(), model->weights(), row(tokens), {});
    TransformerSession session(model, 1);
    std::uint64_t next = 0;
    // The counts add up to 8, filling the context. The second step covers positions 3 and 4, so it
    // is compared with 2·11 logits from offset 3·11 = 33.
    for (const std::uint64_t count : {3, 2, 1, 2}) {
        const TransformerStepResult step =
            stepTransformerSession(row({tokens.begin() + static_cast<std::ptrdiff_t>(next),
                                        tokens.begin() + static_cast<std::ptrdiff_t>(next + count)}),
                                   session, {});
        EXPECT_EQ(bitsOf(step.logits.values()),
                  bitsOf(expected.values().subspan(next * shape.vocabulary, count * shape.vocabulary)));
        next += count;
    }
}

// One way to make an otherwise acceptable step fail: arrange may alter the session, the batch or
// the options, and the name labels failures.
struct Refusal {
    const char* name;
    std::function<void(TransformerSession&, TransformerTokenBatch&, TransformerKvOptions&)> arrange;
    TransformerKvErrorCode code;
    const char* message;
};

// Each refusal in admission order; the session is left exactly as it was.
TEST(KvCacheStep, RefusalsLeaveTheSessionUnchanged) {
    TinyShape shape;  // context 8, vocabulary 11
    const auto model = tinyModel(shape, 3);
    // Removes one tensor, not a whole layer, leaving three slots where two layers need four.
    const auto dropLayer = [](TransformerSession& s, TransformerTokenBatch&, TransformerKvOptions&) {
        std::vector<DenseTensor> cache = s.kvCache();
        cache.pop_back();
        s.setKvCache(std::move(cache));
    };
    const auto reshape = [](std::size_t slot) {
        // The slot is captured by value because the returned function is used after reshape has
        // returned.
        return [slot](TransformerSession& s, TransformerTokenBatch&, TransformerKvOptions&) {
            std::vector<DenseTensor> cache = s.kvCache();
            // Positions (6) and KV heads (2) fit the session; only the last extent is wrong, 2
            // instead of 4.
            cache[slot] = DenseTensor({1, 6, 2, 2}, 0.0, false);
            s.setKvCache(std::move(cache));
        };
    };
    using Code = TransformerKvErrorCode;
    const std::vector<Refusal> refusals = {
        {"two rows",
         [](auto&, auto& b, auto&) {
             b = {2, 1, {1, 2}, {}};
         },
         Code::InvalidArgument, "KV runtime requires one dense relation per session"},
        {"empty",
         [](auto&, auto& b, auto&) {
             b = {1, 0, {}, {}};
         },
         Code::InvalidArgument, "KV runtime requires one dense relation per session"},
        {"short length",
         [](auto&, auto& b, auto&) {
             // The row is two wide but its length says 1, so it is not dense.
             b = {1, 2, {1, 2}, {1}};
         },
         Code::InvalidArgument, "KV runtime requires one dense relation per session"},
        {"storage",
         [](auto&, auto& b, auto&) {
             // The width promises two tokens while only one is stored.
             b = {1, 2, {1}, {}};
         },
         Code::InvalidArgument, "KV runtime requires one dense relation per session"},
        {"token",
         [](auto&, auto& b, auto&) {
             // Ids run from 0 to 10, so 11 is the first invalid one. Two tokens still fit the
             // context, which keeps this case from failing for another reason.
             b = row({1, 11});
         },
         Code::InvalidArgument, "token id exceeds vocabulary"},
        {"prefix", [](auto& s, auto&, auto&) { s.advancePosition(1); }, Code::SessionMismatch,
         "session position and token prefix differ"},
        {"context",
         [](auto&, auto& b, auto&) {
             // Six positions are already taken, and 6 + 3 = 9 exceeds the context of 8.
             b = row({1, 2, 3});
         },
         Code::ContextExhausted, "decode exceeds model context"},
        {"layer count", dropLayer, Code::SessionMismatch, "session KV layer count is invalid"},
        {"key shape", reshape(2), Code::SessionMismatch, "cached key shape does not match session"},
        {"value shape", reshape(3), Code::SessionMismatch, "cached value shape does not match session"},
        // 2 layers · 2 KV heads · 4 values · 2 (keys and values) = 32 binary64 values per position.
        {"byte limit",
         [](auto&, auto& b, auto& o) {
             // Eight positions need 32·8·8 = 2048 bytes, one more than allowed here. The next case
             // allows 896 bytes, enough for seven positions at four bytes a value but not for the
             // 1792 they take as binary64, which shows that the limit counts the values as held in
             // memory.
             o.maxCacheBytes = 32 * 8 * 8 - 1;
             b = row({1, 2});
         },
         Code::CacheSize, "KV cache exceeds configured byte limit"},
        {"dtype bytes only", [](auto&, auto&, auto& o) { o.maxCacheBytes = 32 * 4 * 7; }, Code::CacheSize,
         "KV cache exceeds configured byte limit"},
    };
    for (const Refusal& refusal : refusals) {
        // A new session for each case keeps one arrangement from leaking into the next. Six of
        // eight positions are filled, so the default one-token batch would be accepted if nothing
        // were arranged.
        TransformerSession session(model, 5);
        stepTransformerSession(row({4, 1, 7, 0, 2, 9}), session, {});
        TransformerTokenBatch batch = row({3});
        TransformerKvOptions options;
        refusal.arrange(session, batch, options);
        // Taken after arrange, which may itself change the session; only what the refused step
        // does should count.
        const SessionImage before = imageOf(session);
        try {
            stepTransformerSession(batch, session, options);
            ADD_FAILURE() << refusal.name << ": accepted";
        } catch (const TransformerKvError& error) {
            EXPECT_EQ(error.code(), refusal.code) << refusal.name;
            EXPECT_STREQ(error.what(), refusal.message) << refusal.name;
        }
        // Stands outside the try block so that the session is also compared when the step was
        // wrongly accepted.
        EXPECT_EQ(imageOf(session), before) << refusal.name;
    }
}

TEST(KvCacheStep, FillsTheContextToTheLastPositionAndTheByteLimitExactly) {
    const auto model = tinyModel({}, 4);
    TransformerSession session(model, 5);
    stepTransformerSession(row({4, 1, 7, 0, 2, 9}), session, {});
    TransformerKvOptions options;
    // This is 2048 bytes, so reaching the limit exactly must be admitted; one byte less is refused
    // in the test above.
    options.maxCacheBytes = 32 * 8 * 8;  // the binary64 bytes of all eight positions
    const TransformerStepResult result = stepTransformerSession(row({3, 5}), session, options);
    EXPECT_EQ(session.position(), 8U);
    EXPECT_EQ(result.stats.positions, 8U);
    EXPECT_EQ(result.stats.cachedValues, 32U * 8);
    // The statistics count four bytes a value for dtype 0, giving 1024 bytes, although the limit
    // is checked against eight bytes a value.
    EXPECT_EQ(result.stats.cacheBytes, 32U * 4 * 8);
    EXPECT_EQ(result.stats.reservedBytes, result.stats.cacheBytes);
    EXPECT_EQ(result.stats.occupancy, 1.0);
    try {
        // The context is full, so even a single token is one too many.
        stepTransformerSession(row({1}), session, {});
        ADD_FAILURE() << "stepped past the context";
    } catch (const TransformerKvError& error) {
        EXPECT_EQ(error.code(), TransformerKvErrorCode::ContextExhausted);
    }
}

// A fresh session's cache is laid out once for the whole context, so decoding never moves it (each
// move would copy the cache and fault in new pages).
TEST(KvCacheStep, DecodingToTheContextNeverMovesTheCache) {
    const auto model = tinyModel({}, 4);
    TransformerSession session(model, 5);
    // The first step has to run before the addresses are taken, since it lays out the cache.
    stepTransformerSession(row({4}), session, {});
    std::vector<const double*> storage;
    // Iterating by reference matters: a copied tensor would have storage of its own, and its
    // address would say nothing about the session.
    for (const DenseTensor& tensor : session.kvCache()) {
        storage.push_back(tensor.values().data());
    }
    // Seven more single-token steps take the position from 1 to 8.
    while (session.position() < model->spec().context) {
        stepTransformerSession(row({1}), session, {});
    }
    // Checked with an assertion because the loop below indexes the cache by the recorded slots.
    ASSERT_EQ(session.kvCache().size(), storage.size());
    for (std::size_t slot = 0; slot < storage.size(); ++slot) {
        EXPECT_EQ(session.kvCache()[slot].values().data(), storage[slot]) << "slot " << slot;
    }
}

// Half-precision dtypes halve the accounting, while the cache still holds binary64 values.
TEST(KvCacheStep, StatsCountTheDtypeAndAreToldBeforeTheSessionMoves) {
    for (const std::uint8_t dtype : {1, 2}) {
        const auto model = tinyModel({}, 4, true, dtype);
        TransformerSession session(model, 5);
        TransformerKvOptions options;
        std::vector<TransformerKvStats> told;
        std::vector<std::uint64_t> positionWhenTold;
        // The callback reads the position while the step is still running. Seeing 0 although the
        // statistics already report 3 positions shows that they are told before the session
        // advances.
        options.onStats = [&](const TransformerKvStats& stats) {
            told.push_back(stats);
            positionWhenTold.push_back(session.position());
        };
        stepTransformerSession(row({4, 1, 7}), session, options);
        ASSERT_EQ(told.size(), 1U);
        EXPECT_EQ(told[0].positions, 3U);
        EXPECT_EQ(positionWhenTold[0], 0U);
        // Three positions of 32 values at two bytes each make 192 bytes, or 64 per position.
        EXPECT_EQ(told[0].cacheBytes, 32U * 2 * 3);
        EXPECT_EQ(kvBytesPerPosition(model->spec()), 64U);
    }
    TransformerSpec spec = tinySpec({});
    // The spec goes straight to the size function, so the unknown dtype is met without building a
    // model or a session.
    spec.kv_cache_dtype = 3;
    try {
        kvBytesPerPosition(spec);
        ADD_FAILURE() << "unknown dtype accepted";
    } catch (const TransformerKvError& error) {
        EXPECT_EQ(error.code(), TransformerKvErrorCode::InvalidArgument);
        EXPECT_STREQ(error.what(), "unknown KV dtype");
    }
    try {
        // The product is 2^64, just past the largest 64-bit value, and must be reported rather
        // than wrap to 0.
        kvCheckedMultiply(std::uint64_t{1} << 32, std::uint64_t{1} << 32);
        ADD_FAILURE() << "overflow accepted";
    } catch (const TransformerKvError& error) {
        EXPECT_EQ(error.code(), TransformerKvErrorCode::CacheSize);
        EXPECT_STREQ(error.what(), "KV cache size overflows");
    }
}

// A failure after the step has grown the cache in place (here the stats callback) takes the growth
// back, at position 0 and later.
TEST(KvCacheStep, FailureAfterTheCacheGrewRestoresTheSession) {
    const auto model = tinyModel({}, 6);
    TransformerSession session(model, 5);
    TransformerKvOptions throwing;
    throwing.onStats = [](const TransformerKvStats&) { throw std::runtime_error("observer failed"); };
    EXPECT_THROW(stepTransformerSession(row({4, 1}), session, throwing), std::runtime_error);
    // With no earlier step to return to, the session must look newly built, cache shapes included.
    EXPECT_EQ(imageOf(session), imageOf(TransformerSession(model, 5)));

    stepTransformerSession(row({4, 1}), session, {});
    const SessionImage before = imageOf(session);
    // This time two positions are already cached, so the rollback must drop the new ones and keep
    // the old values intact.
    EXPECT_THROW(stepTransformerSession(row({7, 3}), session, throwing), std::runtime_error);
    EXPECT_EQ(imageOf(session), before);
    // The restored session steps on as if nothing had happened.
    TransformerSession fresh(model, 5);
    // The comparison session never saw a failure. Both then take token 7 at position 2, where the
    // failed step had also begun, so leftovers in the cache or a wrong position could show in the
    // logits.
    stepTransformerSession(row({4, 1}), fresh, {});
    EXPECT_EQ(bitsOf(stepTransformerSession(row({7}), session, {}).logits.values()),
              bitsOf(stepTransformerSession(row({7}), fresh, {}).logits.values()));
}

// Whatever the step's limit admits, a session file read under the same limit restores.
TEST(KvCacheStep, SessionWithinTheStepLimitSavesAndRestoresUnderTheSameFileLimit) {
    const auto model = tinyModel({}, 8);
    TransformerSession session(model, 5);
    TransformerKvOptions options;
    // Exactly the 1280 binary64 bytes of five positions, leaving no slack: a file reader that
    // counted more bytes than the step does would refuse the session.
    options.maxCacheBytes = 32 * 8 * 5;
    stepTransformerSession(row({4, 1, 7, 0, 2}), session, options);
    TransformerArtifactLimits limits;
    limits.maxKvCacheBytes = options.maxCacheBytes;
    // Built with a different second argument than the saved session; the image does not include
    // that number, so the comparison covers position, tokens and cache only.
    TransformerSession restored(model, 1);
    loadTransformerSession(restored, saveTransformerSession(session), limits);
    EXPECT_EQ(imageOf(restored), imageOf(session));
}

}  // namespace
}  // namespace Trelvik::Core::Quelna
