/*
 * Exercises TransformerRuntimeAdapter, which puts a decoding session behind named inputs and
 * outputs, a clock, snapshots and checkpoints. A write of tokens steps the session and publishes
 * logits and an embedding; a write of an embedding publishes outputs without moving the session.
 * Expected values are recomputed from the model weights or from a second session or adapter and
 * compared exactly, so the order of float32 operations matters. Tests of refused calls also check
 * that state from before the call survives.
 */
#include "transformer/artifact/transformer_runtime_adapter.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "orchestration/encoding/stable_hash.hpp"
#include "support/error_text.hpp"
#include "transformer/kv_cache_step.hpp"
#include "support/transformer/tiny_model.hpp"

namespace Trelvik::Core::Quelna {
namespace {

using Core::Testing::errorOf;
using Runtime::RuntimeClock;

// The seed decides the weights while the spec stays the same, so two seeds give models of equal
// shape that are still different models. The snapshot test relies on this for its foreign case.
std::shared_ptr<const TransformerModel> tinyModel(std::uint64_t seed = 7) {
    const TransformerSpec spec = Testing::tinySpec();
    return std::make_shared<const TransformerModel>(spec, Testing::tinyWeights(spec, seed, true), std::nullopt,
                                                    std::nullopt);
}

// Shared by the tests of this file. The model is const, and each adapter keeps its own decoding
// position, so one test's tokens do not reach another.
const std::shared_ptr<const TransformerModel> kModel = tinyModel();

// The size of the buffer is the width being asked for, so a wrong `width` makes readOutput throw
// instead of returning a short or padded row.
std::vector<float> read(TransformerRuntimeAdapter& adapter, const std::string& output, std::size_t width) {
    std::vector<float> values(width);
    adapter.readOutput(output, values);
    return values;
}

std::string invalidArgument(const std::function<void()>& action) {
    return errorOf<std::invalid_argument>(action);
}

TEST(TransformerRuntimeAdapter, RunsTokensOnTheTokenClockAsTheSessionStepDoes) {
    TransformerRuntimeAdapter adapter(kModel, 3);
    TransformerSession direct(kModel, 3);
    const std::uint32_t vocabulary = kModel->spec().vocabulary;
    const std::size_t width = kModel->spec().model_dim;

    // The clock holds the model time and the number of advance calls. A token batch sets the time
    // to its start plus its size: 0 + 1 = 1 here, then 1 + 2 = 3 below. Writing leaves the second
    // number at 0.
    adapter.writeInput("tokens", std::vector<float>{4.0F}, 0);
    EXPECT_EQ(adapter.clock(), (RuntimeClock{1, 0}));
    adapter.writeInput("tokens", std::vector<float>{1.0F, 9.0F}, 1);
    EXPECT_EQ(adapter.clock(), (RuntimeClock{3, 0}));

    // The reference session gets the same two batches in the same split, each as a [1, n] block of
    // ids, so its cache goes through the same steps.
    stepTransformerSession({1, 1, {4}, {}}, direct, {});
    const TransformerStepResult step = stepTransformerSession({1, 2, {1, 9}, {}}, direct, {});
    std::vector<float> expected(vocabulary);
    for (std::uint32_t i = 0; i < vocabulary; ++i) {
        // Only the last token's row is published. With two tokens the first row fills indices 0 to
        // V - 1, so the wanted one starts at V.
        expected[i] = static_cast<float>(step.logits.values()[vocabulary + i]);  // row 1 of [1, 2, V]
    }
    EXPECT_EQ(read(adapter, "logits", vocabulary), expected);

    // The embedding output is the batch's mean token embedding row, summed in float32.
    const std::span<const double> table = kModel->weights().token_embedding.values();
    std::vector<float> mean(width, 0.0F);
    for (const std::uint32_t token : {1U, 9U}) {
        for (std::size_t i = 0; i < width; ++i) {
            // Halve in binary64, narrow, then add in float32. Any other order may round
            // differently, and the comparison below allows no tolerance.
            mean[i] = static_cast<float>(table[token * width + i] / 2.0) + mean[i];
        }
    }
    EXPECT_EQ(read(adapter, "embedding", width), mean);
    EXPECT_EQ(adapter.session().inputTokens(), (std::vector<std::uint32_t>{4, 1, 9}));
}

TEST(TransformerRuntimeAdapter, AdvancesOnlyWithinTheConsumedTokens) {
    TransformerRuntimeAdapter fresh(kModel, 1);
    // No token has been consumed yet, and here the time may run ahead of the session: the clock
    // says 5 while the position stays 0.
    fresh.advance(5);
    EXPECT_EQ(fresh.clock(), (RuntimeClock{5, 1}));
    // The session is still at position 0, so a batch at time 5 does not start there.
    EXPECT_EQ(invalidArgument([&] { fresh.writeInput("tokens", std::vector<float>{1.0F}, 5); }),
              "token batch time/size mismatch");

    const std::string refused = "transformer cannot advance token time without an explicit token batch";
    EXPECT_EQ(invalidArgument([&] { fresh.advance(-1); }), refused);
    TransformerRuntimeAdapter adapter(kModel, 1);
    adapter.writeInput("tokens", std::vector<float>{1.0F, 2.0F, 3.0F}, 0);
    // Time does not run backwards. The batch already set it to 3, so advancing to 2 leaves 3 and
    // only raises the advance count.
    adapter.advance(2);
    EXPECT_EQ(adapter.clock(), (RuntimeClock{3, 1}));
    adapter.advance(3);
    EXPECT_EQ(adapter.clock(), (RuntimeClock{3, 2}));
    // One past the three consumed tokens is refused, and the refused call must not be counted
    // either: the clock below still shows two advances.
    EXPECT_EQ(invalidArgument([&] { adapter.advance(4); }), refused);
    EXPECT_EQ(adapter.clock(), (RuntimeClock{3, 2}));
}

TEST(TransformerRuntimeAdapter, RefusesInputsThatAreNoTokenBatchAtThePosition) {
    // Ids run from 0 to vocabulary - 1, so this value is the first one out of range.
    const float vocabulary = static_cast<float>(kModel->spec().vocabulary);
    struct Case {
        std::string channel;
        std::vector<float> values;
        std::int64_t time;
        std::string message;
    };
    // The batch {1, -1} starts with a good id, so one bad id must refuse the whole batch. A time
    // of -1 reports the negative time and not the mismatch with position 0, which shows that the
    // sign is judged first.
    const std::vector<Case> cases{
        {"tokens", {2.5F}, 0, "token id is not an integer in vocabulary"},
        {"tokens", {1.0F, -1.0F}, 0, "token id is not an integer in vocabulary"},
        {"tokens", {std::numeric_limits<float>::quiet_NaN()}, 0, "token id is not an integer in vocabulary"},
        {"tokens", {std::numeric_limits<float>::infinity()}, 0, "token id is not an integer in vocabulary"},
        {"tokens", {vocabulary}, 0, "token id is not an integer in vocabulary"},
        {"tokens", {}, 0, "token batch time/size mismatch"},
        {"tokens", {1.0F}, 1, "token batch time/size mismatch"},
        {"tokens", {1.0F}, -1, "negative transformer model time"},
        {"embedding", {1.0F}, 0, "transformer embedding width mismatch"},
        {"embedding", std::vector<float>(kModel->spec().model_dim), -1, "negative transformer model time"},
        {"image", {1.0F}, 0, "unknown transformer input channel"},
    };
    TransformerRuntimeAdapter adapter(kModel, 1);
    const std::vector<std::uint8_t> before = adapter.snapshot();
    for (const Case& item : cases) {
        EXPECT_EQ(invalidArgument([&] { adapter.writeInput(item.channel, item.values, item.time); }), item.message)
            << item.channel << " at " << item.time;
    }
    // The snapshot does not contain the advance count, so the clock is compared separately.
    EXPECT_EQ(adapter.snapshot(), before);
    EXPECT_EQ(adapter.clock(), (RuntimeClock{0, 0}));

    // -0.0 is token 0.
    adapter.writeInput("tokens", std::vector<float>{-0.0F, vocabulary - 1.0F}, 0);
    EXPECT_EQ(adapter.session().inputTokens(), (std::vector<std::uint32_t>{0, kModel->spec().vocabulary - 1}));
}

TEST(TransformerRuntimeAdapter, ReadsOutputsOfTheirExactWidth) {
    TransformerRuntimeAdapter adapter(kModel, 1);
    const std::string refused = "unknown transformer region or output width mismatch";
    EXPECT_NO_THROW(adapter.readOutput("logits", {}));  // nothing written yet: empty buffers
    // Before the first write the buffers have width 0, so even a known name refuses a width of 1.
    EXPECT_EQ(invalidArgument([&] { read(adapter, "logits", 1); }), refused);
    adapter.writeInput("tokens", std::vector<float>{1.0F}, 0);
    EXPECT_EQ(invalidArgument([&] { read(adapter, "logits", kModel->spec().vocabulary - 1); }), refused);
    // An unknown name gives the same message as a wrong width; callers cannot tell the two apart
    // by the text.
    EXPECT_EQ(invalidArgument([&] { read(adapter, "hidden", kModel->spec().model_dim); }), refused);
    EXPECT_EQ(adapter.capabilities(), 0x3C180U);
    // The descriptor starts with the model's checksum in decimal, so models whose checksums differ
    // have different descriptors.
    EXPECT_EQ(adapter.runtimeDescriptor(), std::to_string(kModel->checksum()) + ":0:");
}

TEST(TransformerRuntimeAdapter, ProjectsAnEmbeddingWithoutTouchingTheSession) {
    TransformerRuntimeAdapter adapter(kModel, 1);
    const std::uint32_t vocabulary = kModel->spec().vocabulary;
    const std::size_t width = kModel->spec().model_dim;
    std::vector<float> embedding(width);
    for (std::size_t j = 0; j < width; ++j) {
        // Steps of a quarter starting at -1: -1, -0.75, -0.5 and so on. These are exact in
        // float32, so the input itself adds no rounding.
        embedding[j] = 0.25F * static_cast<float>(j) - 1.0F;
    }
    // The embedding carries its own time. The clock jumps to 6 although the session has consumed
    // nothing.
    adapter.writeInput("embedding", embedding, 6);
    EXPECT_EQ(adapter.clock(), (RuntimeClock{6, 0}));
    EXPECT_EQ(adapter.session().position(), 0U);

    const std::span<const double> table = kModel->weights().token_embedding.values();
    std::vector<float> expected(vocabulary, 0.0F);
    for (std::uint32_t i = 0; i < vocabulary; ++i) {
        for (std::size_t j = 0; j < width; ++j) {
            // The logit of token i is the dot product of its embedding row with the input.
            // Products are added in index order in float32, because a sum in binary64 or in
            // another order could differ in the last bit.
            expected[i] = static_cast<float>(table[i * width + j]) * embedding[j] + expected[i];
        }
    }
    EXPECT_EQ(read(adapter, "logits", vocabulary), expected);
    EXPECT_EQ(read(adapter, "embedding", width), embedding);
    // Tokens still start at the session position.
    adapter.writeInput("tokens", std::vector<float>{2.0F}, 0);
    // A write sets the time outright, even downwards: from 6 back to 0 + 1 = 1. Only advance keeps
    // the larger value.
    EXPECT_EQ(adapter.clock(), (RuntimeClock{1, 0}));
}

// Finite in binary64, beyond float32 where the adapter narrows: the embedding of token 2 (before the
// step) and an embedding input's logits. Either fails the item, and the adapter's outputs stay.
TEST(TransformerRuntimeAdapter, RefusesToPublishWhatOverflowsFloat32) {
    const TransformerSpec spec = Testing::tinySpec();
    TransformerWeights weights = Testing::tinyWeights(spec, 7, true);
    // The first entry of token 2's row. The largest float32 is about 3.4e38, so 1e39 becomes
    // infinity when narrowed.
    weights.token_embedding.values()[2 * spec.model_dim] = 1e39;
    const auto huge = std::make_shared<const TransformerModel>(spec, std::move(weights), std::nullopt,
                                                               std::nullopt);
    TransformerRuntimeAdapter adapter(huge, 1);
    EXPECT_EQ(invalidArgument([&] { adapter.writeInput("tokens", std::vector<float>{2.0F}, 0); }),
              "transformer adapter produced NaN/Inf");
    // Position 0 shows that the refusal came before the token was consumed.
    EXPECT_EQ(adapter.session().position(), 0U);

    TransformerRuntimeAdapter plain(kModel, 1);
    plain.writeInput("tokens", std::vector<float>{2.0F}, 0);
    const std::vector<float> before = read(plain, "logits", spec.vocabulary);
    // Each entry still fits float32, so the input itself is representable; the overflow arises in
    // the logits computed from it.
    const std::vector<float> large(spec.model_dim, std::numeric_limits<float>::max());
    EXPECT_EQ(invalidArgument([&] { plain.writeInput("embedding", large, 0); }),
              "transformer adapter produced NaN/Inf");
    EXPECT_EQ(read(plain, "logits", spec.vocabulary), before);
}

// The step's logits are finite in binary64, but the one scored by an output row of 3e38 lies beyond
// float32's range where the adapter narrows it: the token fails and no logits are published.
TEST(TransformerRuntimeAdapter, RefusesATokenWhoseLogitOverflowsFloat32) {
    const TransformerSpec spec = Testing::tinySpec();
    TransformerWeights weights = Testing::tinyWeights(spec, 7, true);
    // Row 5, column 1: only the logit of token 5 is scored with this value. Token 2 is the one fed
    // in, and its own embedding is left as it was.
    weights.output_embedding.values()[5 * spec.model_dim + 1] = 3e38;
    const auto huge = std::make_shared<const TransformerModel>(spec, std::move(weights), std::nullopt,
                                                               std::nullopt);
    TransformerRuntimeAdapter adapter(huge, 1);
    EXPECT_EQ(invalidArgument([&] { adapter.writeInput("tokens", std::vector<float>{2.0F}, 0); }),
              "transformer adapter produced NaN/Inf");
    // The logits buffer is still empty after the failed write, so asking for the full width is a
    // width mismatch.
    std::vector<float> logits(spec.vocabulary);
    EXPECT_EQ(invalidArgument([&] { adapter.readOutput("logits", logits); }),
              "unknown transformer region or output width mismatch");
}

TEST(TransformerRuntimeAdapter, SnapshotRestoresTheWholeDecodingStateOfTheSameModelOnly) {
    TransformerRuntimeAdapter adapter(kModel, 5);
    adapter.writeInput("tokens", std::vector<float>{3.0F, 4.0F}, 0);
    const std::vector<std::uint8_t> bytes = adapter.snapshot();

    TransformerRuntimeAdapter restored(kModel, 5);
    // Raises the advance count to 1 without moving the time, so the clock check below can show
    // that restore leaves this count alone.
    restored.advance(0);
    restored.restore(bytes);
    EXPECT_EQ(restored.snapshot(), bytes);
    EXPECT_EQ(restored.clock(), (RuntimeClock{2, 1}));  // the position; the advance count stays
    // Equal bytes alone would not show that decoding can go on. The next token's logits also
    // depend on the two earlier tokens, so they agree only if the restored cache works.
    adapter.writeInput("tokens", std::vector<float>{5.0F}, 2);
    restored.writeInput("tokens", std::vector<float>{5.0F}, 2);
    EXPECT_EQ(read(restored, "logits", kModel->spec().vocabulary), read(adapter, "logits", kModel->spec().vocabulary));

    // Before any input: no buffers.
    const std::vector<std::uint8_t> empty = TransformerRuntimeAdapter(kModel, 5).snapshot();
    // Restored over an adapter that holds tokens and outputs: the old buffers must be emptied, not
    // merely left in place.
    restored.restore(empty);
    EXPECT_EQ(restored.snapshot(), empty);
    EXPECT_EQ(restored.clock().modelTime, 0);
}

TEST(TransformerRuntimeAdapter, RefusesAForeignOrDamagedSnapshotAndStaysAsItWas) {
    TransformerRuntimeAdapter adapter(kModel, 5);
    adapter.writeInput("tokens", std::vector<float>{3.0F}, 0);
    const std::vector<std::uint8_t> good = adapter.snapshot();
    // Same shape, same token and same second argument; only the weights differ. The refusal
    // therefore rests on the model's identity and not on sizes.
    const std::vector<std::uint8_t> foreign = [] {
        TransformerRuntimeAdapter other(tinyModel(8), 5);
        other.writeInput("tokens", std::vector<float>{3.0F}, 0);
        return other.snapshot();
    }();
    auto changed = [&](std::size_t at, std::uint8_t value) {
        std::vector<std::uint8_t> bytes = good;
        bytes[at] = value;
        return bytes;
    };
    std::vector<std::uint8_t> appended = good;
    appended.push_back(0);
    std::vector<std::uint8_t> damagedSession = good;
    // The fixed header takes 48 bytes, which is why 47 are too few below. This flips one bit 40
    // bytes into the session file behind it, leaving the header's lengths and identity intact.
    damagedSession[48 + 40] ^= 0x01;

    const std::string invalid = "invalid transformer runtime snapshot";
    const std::string mismatch = "transformer runtime snapshot shape/config mismatch";
    // Bytes 8 to 15 hold the session length in little-endian order. Byte 15 is its top byte, so
    // 0x7F there claims far more than the snapshot holds, while a change to byte 8 makes the parts
    // no longer add up to the total size. The counts of logits and embedding values start at 16
    // and 24, the identity at 32.
    const std::vector<std::pair<std::vector<std::uint8_t>, std::string>> cases{
        {std::vector<std::uint8_t>(good.begin(), good.begin() + 47), invalid},
        {changed(0, 'X'), invalid},
        {foreign, mismatch},
        {appended, mismatch},
        {changed(16, 0xFF), mismatch},   // more logits than the vocabulary
        {changed(24, 0xFF), mismatch},   // more embedding values than model_dim
        {changed(32, 1), mismatch},      // another identity byte
        {changed(15, 0x7F), mismatch},   // a session longer than the snapshot
        {changed(8, good[8] + 4), mismatch},
    };
    TransformerRuntimeAdapter target(kModel, 5);
    // Two tokens where `good` has one, so a restore that stopped halfway would show in the
    // snapshot or the clock.
    target.writeInput("tokens", std::vector<float>{1.0F, 2.0F}, 0);
    const std::vector<std::uint8_t> before = target.snapshot();
    for (const auto& [bytes, message] : cases) {
        // The init-capture gives the lambda an ordinary reference; some compilers do not let a
        // lambda capture a structured binding directly.
        EXPECT_EQ(invalidArgument([&, &bytes = bytes] { target.restore(bytes); }), message);
    }
    // A damaged session file fails with the session loader's own message.
    EXPECT_THROW(target.restore(damagedSession), std::invalid_argument);
    EXPECT_EQ(target.snapshot(), before);
    EXPECT_EQ(target.clock(), (RuntimeClock{2, 0}));
}

// Runs item k of a fixed script: token batches and embedding writes at the adapter's clock.
void runItem(TransformerRuntimeAdapter& adapter, int k) {
    // Taken before the write, since a token moves it. Item 0 writes token 0 at time 0 and then
    // advances to 0; item 2 starts at position 2, writes an embedding at time 3 and advances to 2.
    // The advance thus stays within the consumed tokens.
    const std::uint64_t position = adapter.session().position();
    if (k % 3 == 2) {
        adapter.writeInput("embedding", std::vector<float>(kModel->spec().model_dim, 0.5F * static_cast<float>(k)),
                           static_cast<std::int64_t>(position) + 1);
    } else {
        adapter.writeInput("tokens", std::vector<float>{static_cast<float>(k % 11)},
                           static_cast<std::int64_t>(position));
    }
    adapter.advance(static_cast<std::int64_t>(position));
}

TEST(TransformerRuntimeAdapter, AbortingAfterEachItemRestoresWhatTheFullSnapshotWould) {
    // The aborted item is k - 1, so the rounds abort token, token, embedding, and the same again.
    // Round 1 aborts the very first item, where the checkpoint was taken from an untouched
    // adapter.
    for (int k = 1; k <= 6; ++k) {
        TransformerRuntimeAdapter cheap(kModel, 9);
        TransformerRuntimeAdapter full(kModel, 9);
        for (int i = 0; i < k - 1; ++i) {
            runItem(cheap, i);
            runItem(full, i);
        }
        // `cheap` uses the adapter's own checkpoint and `full` a complete copy of the bytes. Both
        // adapters run the same items, so any difference after the abort comes from the way of
        // restoring.
        const std::unique_ptr<Runtime::RuntimeCheckpoint> checkpoint = cheap.checkpoint();
        Runtime::SnapshotRuntimeCheckpoint snapshot;
        snapshot.bytes = full.snapshot();
        runItem(cheap, k - 1);
        runItem(full, k - 1);
        cheap.restoreCheckpoint(*checkpoint);
        full.restoreCheckpoint(snapshot);
        EXPECT_EQ(cheap.snapshot(), full.snapshot()) << "abort after item " << k;
        EXPECT_EQ(cheap.clock(), full.clock()) << "abort after item " << k;

        // Both go on alike, and the same checkpoint can be restored again.
        runItem(cheap, 7);
        runItem(full, 7);
        EXPECT_EQ(read(cheap, "logits", kModel->spec().vocabulary), read(full, "logits", kModel->spec().vocabulary));
        cheap.restoreCheckpoint(*checkpoint);
        full.restoreCheckpoint(snapshot);
        EXPECT_EQ(cheap.snapshot(), full.snapshot());
    }
}

TEST(TransformerRuntimeAdapter, RefusesACheckpointOfAnotherAdapterOrOfAReplacedSession) {
    const std::string refused = "runtime checkpoint belongs to another backend";
    TransformerRuntimeAdapter adapter(kModel, 9);
    TransformerRuntimeAdapter other(kModel, 9);
    // Same model and same second argument, yet refused: a checkpoint belongs to the one adapter
    // that made it.
    const std::unique_ptr<Runtime::RuntimeCheckpoint> foreign = other.checkpoint();
    EXPECT_EQ(invalidArgument([&] { adapter.restoreCheckpoint(*foreign); }), refused);

    const std::unique_ptr<Runtime::RuntimeCheckpoint> early = adapter.checkpoint();
    runItem(adapter, 0);
    const std::unique_ptr<Runtime::RuntimeCheckpoint> late = adapter.checkpoint();
    adapter.restoreCheckpoint(*early);
    // The rows `late` relied on are gone.
    runItem(adapter, 1);
    EXPECT_EQ(invalidArgument([&] { adapter.restoreCheckpoint(*late); }), refused);
    const std::unique_ptr<Runtime::RuntimeCheckpoint> beforeRestore = adapter.checkpoint();
    // Restoring the adapter's own current bytes changes no content, but it replaces the session,
    // and that alone ends the validity of earlier checkpoints.
    adapter.restore(adapter.snapshot());
    EXPECT_EQ(invalidArgument([&] { adapter.restoreCheckpoint(*beforeRestore); }), refused);

    // A checkpoint type the adapter does not know is refused with the same message, not misread as
    // one of its own.
    class OtherCheckpoint final : public Runtime::RuntimeCheckpoint {};
    EXPECT_EQ(invalidArgument([&] { adapter.restoreCheckpoint(OtherCheckpoint{}); }), refused);
}

TEST(TransformerRuntimeAdapter, NeedsAModel) {
    EXPECT_EQ(invalidArgument([] { TransformerRuntimeAdapter(nullptr, 1); }), "session requires a model");
}

}  // namespace
}  // namespace Trelvik::Core::Quelna
