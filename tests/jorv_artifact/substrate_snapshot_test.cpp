// The substrate snapshot: its layout, a faithful round trip, every refusal leaving the engine as it
// was, and the runtime engine's rollback of an aborted work item through it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "jorv/base/jorv_errors.hpp"
#include "jorv_artifact/substrate_fixture.hpp"
#include "jorv_artifact/substrate_journal.hpp"
#include "jorv_artifact/substrate_runtime.hpp"
#include "jorv_artifact/substrate_snapshot.hpp"
#include "orchestration/encoding/little_endian.hpp"
#include "orchestration/runtime_engine.hpp"
#include "orchestration/tensor_store.hpp"
#include "support/error_text.hpp"
#include "support/spec_builder.hpp"

namespace Trelvik::Core::Orchestration {
namespace {

using Core::Testing::definitionOf;
using Core::Testing::kMs;
using Bytes = std::vector<std::uint8_t>;

// The prediction block is appended to the shared source because addFeatures dereferences
// errorChannels() and groups channels 0 and 1, the two declared here as c1 and c2. Tests that
// attach no features use plain kSource instead.
const std::string kPredicting = std::string(Core::Testing::kSource) + R"(
prediction pred { channel c1 { targets = pop.a; } channel c2 { targets = pop.b; } }
)";

// Gives the engine a controller over the a -> b synapses, a temporal bank of two entries and a lineage
// observer, the way the lowering attaches them.
void addFeatures(SubstrateRuntime& runtime, bool lineage = true) {
    // Every engine that takes part in a restore must get the same additions as the engine that
    // wrote the snapshot, because names, routes and counts are compared on restore. The edge group
    // is called "route:" followed by the controller's route, so "route:ab" pairs with route "ab"
    // below.
    JorvArtifactRuntime& artifact = runtime.artifact();
    artifact.runtime->engine().graph().addEdgeGroup("route:ab", {0, 1});
    AvailabilityController controller;
    controller.name = "gate";
    controller.route = "ab";
    controller.nodes = {0, 1};
    // The gap between 0.2 and 0.1 gives hysteresis: a level between the two thresholds neither
    // opens nor closes the gate. It starts closed, so a run driven hard enough leaves at least one
    // entry in transitions, and the round-trip test relies on that.
    controller.openAbove = 0.2;
    controller.closeBelow = 0.1;
    controller.dwell = 2 * kMs;
    controller.sampleEvery = 2 * kMs;
    controller.open = false;
    artifact.availability.push_back(controller);

    // The bank, its precision homeostasis and its confidence homeostasis go into three separate
    // vectors, one element each, so they stay matched by index. The two channel groups {0} and {1}
    // match the two entries. The bank is pushed last because both constructors read its settings
    // first.
    TemporalBank bank;
    bank.name = "tb";
    bank.entries.resize(2);
    artifact.routePrecision.push_back(std::make_unique<Jorv::RoutePrecisionHomeostasis>(
        *artifact.runtime->errorChannels(), std::vector<std::vector<std::size_t>>{{0}, {1}}, bank.precision));
    artifact.confidence.push_back(std::make_unique<Jorv::ConfidenceHomeostasis>(bank.confidence));
    artifact.temporalBanks.push_back(bank);

    // The artifact owns the observer while the runtime gets only a raw pointer, so the observer
    // must be stored before it is registered. The flag lets a test build an engine that differs in
    // nothing but the lineage memory.
    if (lineage) {
        artifact.lineage = std::make_unique<Jorv::CausalLineageObserver>(8);
        artifact.runtime->setSpikeObserver(artifact.lineage.get());
        artifact.runtime->wireWindowHooks();
    }
}

// Queues one strong input every 2 ms in the half-open range from..until, then advances once over
// the whole range. For 0 to 6 ms the inputs fall at 0, 2 and 4 ms. A range of 1 ms gets a single
// input at its start. Successive calls should cover adjoining ranges so that model time keeps
// moving forward.
void drive(SubstrateRuntime& runtime, std::int64_t from, std::int64_t until) {
    for (std::int64_t t = from; t < until; t += 2 * kMs) {
        runtime.writeInput("port:senses", std::vector<float>{3.0f, 0.0f}, t);
    }
    runtime.advance(until);
}

std::unique_ptr<SubstrateRuntime> featured(const std::string& source = kPredicting, bool lineage = true) {
    auto runtime = std::make_unique<SubstrateRuntime>(definitionOf(source));
    addFeatures(*runtime, lineage);
    return runtime;
}

// Pins the byte layout where each optional section is empty, then uses those fixed offsets to cut
// the snapshot at its section borders. Comparing whole snapshots after each restore shows that
// missing trailing sections are read as empty ones.
TEST(SubstrateSnapshot, AFeaturelessEngineWritesTheMagicItsRuntimeAndEmptySections) {
    SubstrateRuntime runtime(definitionOf(Core::Testing::kSource));
    drive(runtime, 0, 6 * kMs);
    const Bytes checkpoint = runtime.artifact().runtime->saveCheckpoint();
    const Bytes snapshot = runtime.snapshot();

    // The sum follows the layout: 25 bytes of magic, an 8-byte length, the runtime checkpoint, two
    // 8-byte counts and one flag byte. A checkpoint of 100 bytes would give a snapshot of 150.
    ASSERT_EQ(snapshot.size(), 25 + 8 + checkpoint.size() + 8 + 8 + 1);
    // The explicit length of 25 keeps the closing zero byte in the comparison; built from the
    // literal alone, the string would stop after 24 characters.
    EXPECT_EQ(std::string(snapshot.begin(), snapshot.begin() + 25),
              std::string("QUELNA-JORV-SUBSTRATE-V1\0", 25));
    EXPECT_EQ(loadLe64(snapshot.data() + 25), checkpoint.size());
    EXPECT_TRUE(std::equal(checkpoint.begin(), checkpoint.end(), snapshot.begin() + 33));
    const std::size_t tail = 33 + checkpoint.size();
    EXPECT_EQ(loadLe64(snapshot.data() + tail), 0u);      // controllers
    EXPECT_EQ(loadLe64(snapshot.data() + tail + 8), 0u);  // banks
    EXPECT_EQ(snapshot.back(), 0);                        // no lineage

    // A bare runtime checkpoint restores an engine without controllers and banks.
    SubstrateRuntime other(definitionOf(Core::Testing::kSource));
    other.restore(checkpoint);
    EXPECT_EQ(other.snapshot(), snapshot);
    // One that ends after the controllers or after the banks restores it too.
    SubstrateRuntime shorter(definitionOf(Core::Testing::kSource));
    // Cutting at tail + 8 keeps the controller count and drops the bank count and the flag; tail +
    // 16 drops the flag alone. The second restore runs on the engine that already took the first,
    // so restoring over a restored state is covered too.
    shorter.restore(std::span(snapshot).first(tail + 8));
    EXPECT_EQ(shorter.snapshot(), snapshot);
    shorter.restore(std::span(snapshot).first(tail + 16));
    EXPECT_EQ(shorter.snapshot(), snapshot);
}

// Equal bytes right after the restore could still hide state that the snapshot leaves out. Driving
// both engines over the same further 20 ms and comparing again would expose such a gap, since it
// would make the two runs drift apart.
TEST(SubstrateSnapshot, WriteRestoreWriteIsIdenticalAndResumesTheSameRun) {
    std::unique_ptr<SubstrateRuntime> original = featured();
    drive(*original, 0, 20 * kMs);
    // Guards the test against passing on trivial data: the controller must have switched and the
    // observer must have recorded causes, or those sections would be empty.
    ASSERT_FALSE(original->artifact().availability[0].transitions.empty());
    ASSERT_GT(original->artifact().lineage->causeCount(), 0u);
    const Bytes saved = original->snapshot();

    std::unique_ptr<SubstrateRuntime> copy = featured();
    copy->restore(saved);
    EXPECT_EQ(copy->snapshot(), saved);
    EXPECT_EQ(copy->artifact().availability[0].transitions, original->artifact().availability[0].transitions);
    EXPECT_EQ(copy->clock(), (Runtime::RuntimeClock{0, 0}));  // the clock is not part of the snapshot

    drive(*original, 20 * kMs, 40 * kMs);
    drive(*copy, 20 * kMs, 40 * kMs);
    EXPECT_EQ(copy->snapshot(), original->snapshot());
}

// A copy of `bytes` with the u64 at `at` replaced.
Bytes withWord(Bytes bytes, std::size_t at, std::uint64_t value) {
    // The word is overwritten in place in a by-value copy, so the caller's bytes stay intact and
    // every later offset still holds. The caller must leave eight bytes from `at` on.
    storeLe64(bytes.data() + at, value);
    return bytes;
}

// Builds one valid snapshot, works out where its fields lie, and damages one thing per case. The
// same target engine faces every case and is compared with one earlier snapshot, so a change left
// behind by any refusal would also show in the cases after it.
TEST(SubstrateSnapshot, EveryRefusalLeavesTheEngineAsItWas) {
    std::unique_ptr<SubstrateRuntime> source = featured();
    drive(*source, 0, 20 * kMs);
    const Bytes good = source->snapshot();
    // The runtime checkpoint has a variable length, so its stored length at byte 25 is the
    // starting point for every later offset. Strings are a u64 length followed by their
    // characters: "gate" takes 12 bytes and "ab" takes 10.
    const std::size_t runtimeBytes = loadLe64(good.data() + 25);
    const std::size_t controllers = 33 + runtimeBytes;
    const std::size_t firstName = controllers + 8;  // u64 4, "gate"
    const std::size_t route = firstName + 12;       // u64 2, "ab"
    // The number of transitions depends on the run, so it is read from the bytes. The count lies
    // 28 bytes after the start of the route: 10 for the string and 18 of fixed fields. Each
    // transition takes 17 bytes, so three of them put the bank count 8 + 51 = 59 bytes further on.
    const std::size_t bankCount = [&] {
        const std::size_t transitions = route + 10 + 2 + 16;
        return transitions + 8 + loadLe64(good.data() + transitions) * 17;
    }();
    // Counted from bankCount, the first error estimate is at +26, the first precision at +42, the
    // confidence state at +75 and the lineage flag at +92. The rows section is empty in this
    // setup; if it held rows, the last two offsets would move.
    const std::size_t firstError = bankCount + 8 + 8 + 2 + 8;  // count, "tb", G
    const std::size_t firstPrecision = firstError + 16;
    const std::size_t confidence = firstPrecision + 16 + 1 + 8 + 8;  // precisions, flag, rows (none), state
    const std::size_t lineageFlag = confidence + 8 + 1 + 8;
    // Check the offset arithmetic against known values, the two bank entries and the set lineage
    // flag. If the layout shifted, the cases below would damage other fields than they name and
    // could still be refused.
    ASSERT_EQ(loadLe64(good.data() + firstError - 8), 2u);
    ASSERT_EQ(good[lineageFlag], 1);

    Bytes renamed = good;
    renamed[firstName + 8] = 'G';
    Bytes reroute = good;
    reroute[route + 8] = 'x';
    Bytes flagTwo = good;
    flagTwo[lineageFlag] = 2;
    // The same kind of input that an engine without controllers and banks accepts. Here it must be
    // refused, because the target has both and the bare checkpoint holds no state for them.
    Bytes bare(good.begin() + 33, good.begin() + 33 + static_cast<std::ptrdiff_t>(runtimeBytes));
    Bytes extra = good;
    extra.push_back(0);
    Bytes magic = good;
    magic[24] = 1;

    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* what;
        Bytes bytes;
    };
    // The cases cover truncation at several borders, lengths and counts larger than the input,
    // names and counts that differ from the engine's, numbers outside their permitted range, and
    // trailing data. The length cases use good.size(), which is bound to exceed what is left after
    // the field.
    const std::vector<Case> cases{
        {"empty", {}},
        {"magic only", Bytes(good.begin(), good.begin() + 25)},
        {"magic's zero byte", magic},
        {"bare checkpoint with controllers and banks", bare},
        {"runtime length beyond the input", withWord(good, 25, good.size())},
        {"controller count", withWord(good, controllers, 2)},
        {"controller name", renamed},
        {"controller route", reroute},
        {"transition count beyond the input", withWord(good, route + 10 + 2 + 16, 1u << 30)},
        {"ends after the controllers with banks declared", Bytes(good.begin(), good.begin() + bankCount)},
        {"bank count", withWord(good, bankCount, 0)},
        {"negative error estimate", withWord(good, firstError, std::bit_cast<std::uint64_t>(-1.0))},
        {"precision above the maximum", withWord(good, firstPrecision, std::bit_cast<std::uint64_t>(1.5))},
        {"confidence below the minimum", withWord(good, confidence + 8, std::bit_cast<std::uint64_t>(0.1))},
        {"confidence state NaN", withWord(good, confidence, std::bit_cast<std::uint64_t>(nan))},
        {"lineage flag 2", flagTwo},
        {"lineage length beyond the input", withWord(good, lineageFlag + 1, good.size())},
        {"truncated lineage", Bytes(good.begin(), good.end() - 1)},
        {"one extra byte", extra},
    };
    // The target stands at 6 ms while the snapshot was taken at 20 ms, so a restore that applied
    // some sections before refusing would change the target's own snapshot.
    std::unique_ptr<SubstrateRuntime> target = featured();
    drive(*target, 0, 6 * kMs);
    const Bytes before = target->snapshot();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            target->restore(c.bytes);
            FAIL() << "accepted";
        } catch (const std::invalid_argument& error) {
            EXPECT_STREQ(error.what(), "incompatible JORV substrate snapshot");
        }
        EXPECT_EQ(target->snapshot(), before);
    }
    // The undamaged bytes are accepted by the same engine, which shows that the refusals came from
    // the edits and not from a mismatch between source and target.
    target->restore(good);
    EXPECT_EQ(target->snapshot(), good);
}

// The bytes are well formed here and the receiving engine is what differs: in its lineage
// observer, its seed or its synapse delays. Each engine is driven first so that it has state of
// its own to lose.
TEST(SubstrateSnapshot, AnEngineOfAnotherDefinitionRefusesTheSnapshot) {
    // Edge delays of their own (no synapse type) stay out of the definition fingerprint; the b -> quiet
    // edges keep the smallest delay at 1 ms either way.
    const auto withEdgeDelay = [](const char* delay) {
        // Replaces the 16 characters of the first "synapse: fast; }" with an own delay, the
        // closing brace and a second connect statement. If that text ever left the source, find
        // would return npos and replace would throw, so the test could not quietly run on an
        // unchanged definition.
        std::string source = kPredicting;
        source.replace(source.find("synapse: fast; }"), 16,
                       std::string(delay) +
                           " }\n  connect b -> quiet { pattern: one_to_one; weight: 0.1; delay: 1000000; }");
        return source;
    };
    const std::string ownDelay = withEdgeDelay("delay: 1000000;");
    const std::string slower = withEdgeDelay("delay: 2000000;");
    std::unique_ptr<SubstrateRuntime> source = featured(ownDelay);
    drive(*source, 0, 10 * kMs);
    const Bytes good = source->snapshot();

    JorvEngineDefinition reseeded = definitionOf(ownDelay);
    reseeded.seed = 4;
    struct Case {
        const char* what;
        std::unique_ptr<SubstrateRuntime> runtime;
    };
    // The cases are pushed one at a time because Case holds a unique_ptr, and an initializer list
    // would have to copy it.
    std::vector<Case> cases;
    cases.push_back({"without a lineage observer", featured(ownDelay, false)});
    cases.push_back({"another seed", std::make_unique<SubstrateRuntime>(reseeded)});
    // featured() takes only source text, so this engine is built from the altered definition and
    // given the same features by hand. That leaves the seed as the intended difference.
    addFeatures(*cases.back().runtime);
    cases.push_back({"other synapse delays, same fingerprint", featured(slower)});
    // With equal fingerprints, the refusal of the slower engine has to come from a comparison
    // beyond the fingerprint. Without this check the case could pass for the wrong reason.
    ASSERT_EQ(cases.back().runtime->artifact().definitionFingerprint,
              source->artifact().definitionFingerprint);
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        drive(*c.runtime, 0, 4 * kMs);
        const Bytes before = c.runtime->snapshot();
        EXPECT_THROW(c.runtime->restore(good), std::invalid_argument);
        EXPECT_EQ(c.runtime->snapshot(), before);
    }

    // The reverse lineage case: a snapshot without the observer's memory into an engine that has one.
    std::unique_ptr<SubstrateRuntime> plain = featured(ownDelay, false);
    drive(*plain, 0, 10 * kMs);
    std::unique_ptr<SubstrateRuntime> observed = featured(ownDelay);
    EXPECT_THROW(observed->restore(plain->snapshot()), std::invalid_argument);
}

// Restoring a snapshot without a lineage section must empty the observer. Keeping its old causes
// would mix the memory of the target's former run with the restored state.
TEST(SubstrateSnapshot, ASnapshotEndingAfterTheBanksClearsTheLineageMemory) {
    std::unique_ptr<SubstrateRuntime> source = featured();
    drive(*source, 0, 10 * kMs);
    Bytes saved = source->snapshot();
    const Bytes lineage = source->artifact().lineage->saveCheckpoint();
    // Cuts the lineage section off the end: its bytes, the 8-byte length before them and the flag
    // byte. What remains ends exactly after the banks, whereas a snapshot whose flag byte says
    // there is no lineage is refused by an engine with an observer.
    saved.resize(saved.size() - lineage.size() - 8 - 1);

    std::unique_ptr<SubstrateRuntime> target = featured();
    drive(*target, 0, 10 * kMs);
    ASSERT_GT(target->artifact().lineage->causeCount(), 0u);
    target->restore(saved);
    EXPECT_EQ(target->artifact().lineage->causeCount(), 0u);
    EXPECT_TRUE(target->artifact().lineage->delivered().empty());
}

// Drives the substrate through work items: one is committed, a second runs and is aborted, and the
// snapshot must then equal the one taken just before the second.
TEST(SubstrateSnapshot, TheRuntimeEngineRollsAnAbortedItemBackExactly) {
    Testing::SpecBuilder spec;
    spec.engine("brain", EngineKind::Jorv).input("drive", {2}).output("spikes", {4});
    RuntimeMapping mapping;
    mapping.inputs = {{"drive", "port:drive"}};
    mapping.outputs = {{"spikes", "spikes", "brain_spikes"}};
    auto owned = featured();
    // The engine takes ownership below, but the object itself does not move, so this pointer stays
    // usable for as long as the engine lives. The store is declared before the engine and
    // therefore outlives it.
    SubstrateRuntime* runtime = owned.get();
    TensorStore store{TensorStoreConfig{"test-store", 1 << 16, 1, nullptr}};
    RuntimeEngine engine(spec.build().engines.at(0), EngineDescriptor{}, mapping, std::move(owned), &store);
    engine.start(1);

    // The epoch in each item is the one given to engine.start, and the model time is the point the
    // item runs to.
    const auto rootAt = [](std::uint64_t transition, std::int64_t time) {
        WorkItem item;
        item.transitionId = transition;
        item.modelTime = time;
        item.engineId = "brain";
        item.engineEpoch = 1;
        item.label = "root";
        return item;
    };
    runtime->writeInput("port:senses", std::vector<float>{3.0f, 0.0f}, 0);
    engine.processWork(rootAt(1, 5 * kMs));
    engine.commit(1);
    // This input is written before the committed snapshot and is still pending in it. The second
    // item runs past 6 ms and consumes it, so the abort has to bring the pending input back as
    // well as the neuron state.
    runtime->writeInput("port:senses", std::vector<float>{3.0f, 3.0f}, 6 * kMs);
    const Bytes committed = runtime->snapshot();
    engine.processWork(rootAt(2, 15 * kMs));
    // Makes sure the second item changed something; otherwise the comparison after the abort would
    // prove nothing.
    ASSERT_NE(runtime->snapshot(), committed);
    engine.abort(2);
    EXPECT_EQ(runtime->snapshot(), committed);
}

// Takes a checkpoint before each of 95 items and rolls some of them back, so restores happen at
// many journal lengths, both shortly after a new base and after a longer replay.
TEST(SubstrateCheckpoint, EveryCheckpointRestoresItsStateExactlyAcrossRebases) {
    std::unique_ptr<SubstrateRuntime> runtime = featured();
    const auto item = [&](std::int64_t i) {
        runtime->writeInput("port:senses", std::vector<float>{i % 2 == 0 ? 3.0f : 0.5f, 0.0f}, i * kMs);
        runtime->advance((i + 1) * kMs);
    };
    std::unique_ptr<Runtime::RuntimeCheckpoint> older;
    Bytes olderState;
    std::size_t replayed = 0;  // checkpoints that restore by replaying part of a journal
    for (std::int64_t i = 0; i < 95; ++i) {
        const Bytes before = runtime->snapshot();
        std::unique_ptr<Runtime::RuntimeCheckpoint> checkpoint = runtime->checkpoint();
        const auto* journal = dynamic_cast<const JournalCheckpoint*>(checkpoint.get());
        ASSERT_NE(journal, nullptr);
        // A length above zero means that restoring starts from the base and replays journal
        // entries. A length of zero means the base alone is the state.
        replayed += journal->length() > 0 ? 1 : 0;
        item(i);
        // Rolls back at i = 3, 10, 17 and so on up to 94. The item is then run again, so that the
        // next one starts from the state and time it expects.
        if (i % 7 == 3) {
            const Runtime::RuntimeClock clock = runtime->clock();
            runtime->restoreCheckpoint(*checkpoint);
            ASSERT_EQ(runtime->snapshot(), before) << i;
            // The clock is read after the item and must be the same after the rollback: restoring
            // a checkpoint brings back the substrate state and leaves the clock alone.
            EXPECT_EQ(runtime->clock(), clock);
            item(i);
        }
        // Keeps the checkpoint from i = 10, replaces it at 50 and again at 90, so the final
        // restore goes back to the state before item 90. The move comes after the last use of
        // checkpoint in this pass.
        if (i % 40 == 10) {
            older = std::move(checkpoint);
            olderState = before;
        }
    }
    // Both bounds matter. More than 50 replays show that the journal is really used, and fewer
    // than 90 of the 95 show that it is also cut short by new bases.
    EXPECT_GT(replayed, 50u);
    EXPECT_LT(replayed, 90u);  // and some wrote a new base
    // A checkpoint many items and bases back still restores its own state, and the run goes on from it.
    runtime->restoreCheckpoint(*older);
    EXPECT_EQ(runtime->snapshot(), olderState);
    (void)runtime->checkpoint();

    // A checkpoint made of plain snapshot bytes is accepted next to the journal kind, while an
    // unrelated subclass is refused by its type.
    Runtime::SnapshotRuntimeCheckpoint snapshot;
    snapshot.bytes = olderState;
    runtime->restoreCheckpoint(snapshot);
    EXPECT_EQ(runtime->snapshot(), olderState);
    struct Foreign : Runtime::RuntimeCheckpoint {};
    try {
        runtime->restoreCheckpoint(Foreign{});
        FAIL() << "accepted a foreign checkpoint";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "runtime checkpoint belongs to another backend");
    }
}

// The size query writes the snapshot as the journal's new base: it must tell the snapshot's exact size
// in every state, and the checkpoints taken before and after it must still restore exactly.
TEST(SubstrateCheckpoint, TheSizeQueryTellsTheSnapshotsSizeAndKeepsEveryCheckpointExact) {
    std::unique_ptr<SubstrateRuntime> runtime = featured();
    const auto item = [&](std::int64_t i) {
        runtime->writeInput("port:senses", std::vector<float>{i % 3 == 0 ? 3.0f : 0.5f, 0.0f}, i * kMs);
        runtime->advance((i + 1) * kMs);
    };
    EXPECT_EQ(runtime->snapshotSize(), runtime->snapshot().size());
    std::unique_ptr<Runtime::RuntimeCheckpoint> held;
    Bytes heldState;
    // The three conditions overlap on different items, so queries, rollbacks and rebases meet in
    // several orders. At i = 6 all three hold: the size is asked before the item and after it, and
    // the checkpoint from before both queries must still restore.
    for (std::int64_t i = 0; i < 30; ++i) {
        const Bytes before = runtime->snapshot();
        const std::unique_ptr<Runtime::RuntimeCheckpoint> checkpoint = runtime->checkpoint();
        if (i % 5 == 1) {
            ASSERT_EQ(runtime->snapshotSize(), before.size()) << i;  // a checkpoint holds the old base
        }
        item(i);
        if (i % 4 == 2) {
            ASSERT_EQ(runtime->snapshotSize(), runtime->snapshot().size()) << i;  // no one holds it
        }
        if (i % 3 == 0) {
            runtime->restoreCheckpoint(*checkpoint);
            ASSERT_EQ(runtime->snapshot(), before) << i;
            ASSERT_EQ(runtime->snapshotSize(), before.size()) << i;
            item(i);
        }
        if (i == 7) {
            // Held across the 22 items that follow, with their size queries and rollbacks, so its
            // base must stay intact after the runtime has moved on to newer ones.
            held = runtime->checkpoint();
            heldState = runtime->snapshot();
        }
    }
    runtime->restoreCheckpoint(*held);
    EXPECT_EQ(runtime->snapshot(), heldState);
    EXPECT_EQ(runtime->snapshotSize(), heldState.size());
}

// Without learning and availability controllers the graph does not change as the engine runs, so its
// bases leave the graph's blob out. Every checkpoint still restores its state exactly: after items,
// across rebases, after a restore of other bytes in between, and the size query still tells the size.
TEST(SubstrateCheckpoint, BasesOfAFixedGraphLendItAndRestoreEveryStateExactly) {
    SubstrateRuntime runtime(definitionOf(Core::Testing::kSource));
    const auto item = [&](std::int64_t i) {
        runtime.writeInput("port:drive", std::vector<float>{i % 2 == 0 ? 1.0f : 0.25f, 0.5f}, i * kMs);
        runtime.advance((i + 1) * kMs);
    };
    std::unique_ptr<Runtime::RuntimeCheckpoint> older;
    Bytes olderState;
    std::size_t lent = 0;
    for (std::int64_t i = 0; i < 40; ++i) {
        const Bytes before = runtime.snapshot();
        std::unique_ptr<Runtime::RuntimeCheckpoint> checkpoint = runtime.checkpoint();
        const auto* journal = dynamic_cast<const JournalCheckpoint*>(checkpoint.get());
        ASSERT_NE(journal, nullptr);
        // The reference points into data that the checkpoint keeps, so it is used only while the
        // checkpoint is held.
        const BaseSnapshot& base = *journal->base().snapshot;
        if (base.lent) {
            ++lent;
            // A lending base stores fewer bytes than the snapshot it stands for. Its size must
            // still count the graph blob and, where there are any, the lent fires, or the size
            // query would answer too low.
            EXPECT_EQ(base.size(), base.bytes.size() +
                                       runtime.artifact().runtime->engine().graph().checkpointBytes() +
                                       (base.lentFires ? base.lentFires->bytes() : 0));
        }
        item(i);
        if (i % 5 == 2) {
            runtime.restoreCheckpoint(*checkpoint);
            ASSERT_EQ(runtime.snapshot(), before) << i;
            item(i);
        }
        if (i == 9) {
            older = std::move(checkpoint);
            olderState = before;
        }
        if (i == 20) {
            // Other bytes restored while an older checkpoint still lends the graph.
            const Bytes now = runtime.snapshot();
            // Restoring raw bytes goes around the journal. Going back to the older state and then
            // forward again must leave the run able to continue, with `older` still restorable at
            // the end.
            runtime.restore(olderState);
            ASSERT_EQ(runtime.snapshot(), olderState);
            runtime.restore(now);
        }
    }
    EXPECT_GT(lent, 20u);
    EXPECT_EQ(runtime.snapshotSize(), runtime.snapshot().size());
    runtime.restoreCheckpoint(*older);
    EXPECT_EQ(runtime.snapshot(), olderState);
}

// A lent blob put back gives the whole snapshot; a graph changed since refuses to lend it.
TEST(SubstrateCheckpoint, ALentGraphBlobPutBackGivesTheWholeSnapshot) {
    SubstrateRuntime runtime(definitionOf(Core::Testing::kSource));
    drive(runtime, 0, 6 * kMs);
    JorvArtifactRuntime& artifact = runtime.artifact();
    // Gives the graph a group with a gain of 0.5, a value that can be changed later without
    // running the engine.
    artifact.runtime->engine().graph().addEdgeGroup("half", {0});
    artifact.runtime->setEdgeGroupGain(artifact.runtime->currentTime(), "half", 0.5);
    Bytes bytes;
    Jorv::LentGraphBlob lent;
    // Passing the lent blob makes the writer leave the graph out and record its size. The engine
    // does not advance before the whole snapshot is taken, so both describe the same state.
    writeSubstrateSnapshot(artifact, bytes, &lent);
    const Bytes whole = runtime.snapshot();
    ASSERT_EQ(bytes.size() + lent.bytes, whole.size());
    Bytes put = bytes;
    // The graph is taken from the live artifact and inserted into the bytes in place. Working on a
    // copy keeps `bytes` short for the second attempt below.
    insertLentGraph(artifact, put, lent);
    EXPECT_EQ(put, whole);

    // Changing the gain from 0.5 to 0.25 makes the live graph differ from the one that was lent.
    // Inserting it would produce a snapshot of a state that never existed, so the call must throw
    // and leave the bytes as they were.
    artifact.runtime->setEdgeGroupGain(artifact.runtime->currentTime(), "half", 0.25);
    Bytes stale = bytes;
    try {
        insertLentGraph(artifact, stale, lent);
        FAIL() << "put a changed graph in";
    } catch (const std::logic_error& error) {
        EXPECT_STREQ(error.what(), "JORV synapse graph changed under a snapshot that lends it");
    }
    EXPECT_EQ(stale, bytes);
}

// Every base lends the fires before its time, also where the graph changes as the engine runs; each
// checkpoint still restores its state exactly, through rollbacks and rebases, and the size query
// counts the lent fires.
TEST(SubstrateCheckpoint, BasesLendTheirEarlierFiresAndRestoreEveryStateExactly) {
    std::unique_ptr<SubstrateRuntime> runtime = featured();
    std::size_t lentFires = 0;
    std::unique_ptr<Runtime::RuntimeCheckpoint> older;
    Bytes olderState;
    for (std::int64_t i = 0; i < 60; ++i) {
        const Bytes before = runtime->snapshot();
        std::unique_ptr<Runtime::RuntimeCheckpoint> checkpoint = runtime->checkpoint();
        const BaseSnapshot& base = *dynamic_cast<const JournalCheckpoint&>(*checkpoint).base().snapshot;
        // The gate can change the graph during the run, so these bases keep the graph blob in full
        // and can lend only fires.
        ASSERT_FALSE(base.lent);
        // Early bases may have no earlier fires to lend, so the largest count over the run is
        // checked at the end instead of each one.
        lentFires = std::max(lentFires, base.lentFires ? base.lentFires->count : 0);
        drive(*runtime, i * kMs, (i + 1) * kMs);
        if (i % 7 == 3) {
            runtime->restoreCheckpoint(*checkpoint);
            ASSERT_EQ(runtime->snapshot(), before) << i;
            drive(*runtime, i * kMs, (i + 1) * kMs);
        }
        if (i == 12) {
            older = std::move(checkpoint);
            olderState = before;
        }
    }
    EXPECT_GT(lentFires, 0u);
    EXPECT_EQ(runtime->snapshotSize(), runtime->snapshot().size());
    runtime->restoreCheckpoint(*older);
    EXPECT_EQ(runtime->snapshot(), olderState);
}

// Lent fires put back give the whole snapshot; a fire log whose first records changed refuses them.
TEST(SubstrateCheckpoint, LentFiresPutBackGiveTheWholeSnapshot) {
    std::unique_ptr<SubstrateRuntime> runtime = featured();
    drive(*runtime, 0, 10 * kMs);
    JorvArtifactRuntime& artifact = runtime->artifact();
    // A checkpoint of the runtime alone, taken at 10 ms, used further down to put the fire log
    // back to an earlier state.
    const Bytes early = artifact.runtime->saveCheckpoint();
    drive(*runtime, 10 * kMs, 30 * kMs);
    const std::vector<Jorv::FireRecord>& fires = artifact.runtime->fireLog();
    ASSERT_GT(fires.size(), 1u);
    Bytes bytes;
    // Lends all fires but the last, so the snapshot still writes one record itself and the
    // insertion has to join the two parts in the right order. The count is copied here, while
    // `fires` keeps referring to the live log.
    Jorv::LentFireLog lent{.count = fires.size() - 1};
    writeSubstrateSnapshot(artifact, bytes, nullptr, &lent);
    const Bytes whole = runtime->snapshot();
    ASSERT_EQ(bytes.size() + lent.bytes(), whole.size());
    Bytes put = bytes;
    insertLentFires(artifact, put, lent);
    EXPECT_EQ(put, whole);

    // Loading the earlier state changes the log under the loan, so the lent records can no longer
    // be taken from it.
    ASSERT_TRUE(artifact.runtime->loadCheckpoint(early));
    Bytes stale = bytes;
    EXPECT_EQ(Core::Testing::errorOf<std::logic_error>([&] { insertLentFires(artifact, stale, lent); }),
              "JORV fire log changed under a snapshot that lends it");
    EXPECT_EQ(stale, bytes);
}

// An input call can fail halfway and leave part of its values queued. Rolling back must remove
// that part together with the complete input written before it.
TEST(SubstrateCheckpoint, AFailedInputStillRollsBackToTheCheckpoint) {
    std::unique_ptr<SubstrateRuntime> runtime = featured();
    runtime->writeInput("port:senses", std::vector<float>{3.0f, 0.0f}, 0);
    runtime->advance(3 * kMs);
    const Bytes before = runtime->snapshot();
    const std::unique_ptr<Runtime::RuntimeCheckpoint> checkpoint = runtime->checkpoint();
    runtime->writeInput("port:drive", std::vector<float>{1.0f, 1.0f}, 4 * kMs);
    // The second value is refused after the first was queued.
    EXPECT_THROW(runtime->writeInput("port:drive", std::vector<float>{1.0f, std::nanf("")}, 5 * kMs),
                 std::invalid_argument);
    runtime->restoreCheckpoint(*checkpoint);
    EXPECT_EQ(runtime->snapshot(), before);
}

}  // namespace
}  // namespace Trelvik::Core::Orchestration
