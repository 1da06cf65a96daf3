/*
 * Saves JorvRuntime checkpoints, loads them back whole, cut or spoiled, and compares runtimes
 * through the bytes they save afterwards. A runtime is built, fed with inputs for later times and
 * then advanced, so a container can hold events still to come. Accepted loads are judged by the
 * state and the further run they lead to, refused ones mostly by the target still saving the same
 * bytes as before. Offsets of single fields are worked out from the layout or found by searching
 * for a known word. The long runs at the end check that pruning bounds the saved state without
 * changing results.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "jorv/base/blob_reader.hpp"
#include "jorv/learning/learning_control_format.hpp"
#include "jorv/runtime/jorv_runtime.hpp"
#include "jorv/runtime/runtime_checkpoint_format.hpp"
#include "jorv_runtime_fixture.hpp"

namespace Trelvik::Core::Jorv {
namespace {

using Testing::everyFeature;
using Testing::kMs;
using Testing::makeRuntime;
using Testing::RuntimeOptions;
namespace Format = RuntimeCheckpointFormat;

// Inputs that make the chain fire, fill the recorder, the lineage and the eligibility, and an error
// observation on the prediction channel.
void observeError(JorvRuntime& runtime) {
    // The values are all different and exact in binary, so the layout test can find the error by
    // its bytes and tell the neighbouring words apart. The observation is put in through the
    // restore call, so no prediction has to run first. The runtime must have error channels.
    ErrorObservation observation;
    observation.words = {1, 2, 3};
    observation.error = 0.375;
    observation.trailer = 4;
    runtime.errorChannels()->restoreObservations({observation}, {0.5, 1.0});
}

void feed(JorvRuntime& runtime) {
    runtime.injectChannelInput("eye", kMs, 1.0);
    runtime.injectChannelInput("eye", 12 * kMs, 0.75);
    const std::vector<NodeId> targets = {1, 2};
    const std::vector<float> values = {0.25f, 1.0f};
    runtime.applyPopulationInput(targets, 23 * kMs, values, kMs, 1.0);
    // Most tests stop at 30 ms or earlier, so this input is still waiting when they save and has
    // to travel in the container.
    runtime.injectChannelInput("eye", 41 * kMs, 1.0);
    // Some runtimes here are built without prediction and have no error channels to fill.
    if (runtime.errorChannels() != nullptr) {
        observeError(runtime);
    }
}

// Feeding comes before advancing because the first input is due at 1 ms. The runtime works on the
// caller's backend, which the tests declare first so that it is destroyed last.
std::unique_ptr<JorvRuntime> fedRuntime(IWindowBackend& backend, RuntimeOptions options, ModelTime until) {
    auto runtime = makeRuntime(backend, std::move(options));
    feed(*runtime);
    runtime->advance(until);
    return runtime;
}

// Where the 8 bytes of `word` first lie in `bytes`, or npos.
std::size_t findWord(const Blob& bytes, std::uint64_t word) {
    // Encoding the word with appendWord gives the pattern the container's own byte order. The
    // search goes byte by byte and takes the first match, so the word has to be distinctive enough
    // not to turn up earlier by chance.
    Blob pattern;
    appendWord(pattern, word);
    const auto at = std::search(bytes.begin(), bytes.end(), pattern.begin(), pattern.end());
    return at == bytes.end() ? std::string::npos : static_cast<std::size_t>(at - bytes.begin());
}

// Overwrites 8 bytes in place, so the lengths and offsets after them still hold. The caller must
// make sure that at + 8 does not pass the end.
void putWord(Blob& bytes, std::size_t at, std::uint64_t word) {
    Blob encoded;
    appendWord(encoded, word);
    std::copy(encoded.begin(), encoded.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
}

TEST(JorvRuntimeCheckpoint, SaveLoadSaveIsByteIdenticalWithEveryFeature) {
    CpuWindowBackend backend;
    auto original = fedRuntime(backend, everyFeature(), 30 * kMs);
    const Blob saved = original->saveCheckpoint();
    // Without spikes, lineage entries and phase samples the byte comparison would pass on empty
    // sections and prove little.
    ASSERT_FALSE(original->recorder()->spikes().empty());
    ASSERT_FALSE(original->deliveryLineage().empty());
    ASSERT_FALSE(original->firePhaseLog().empty());
    // Saving must not change the runtime, so a second save gives the same bytes.
    EXPECT_EQ(original->saveCheckpoint(), saved);
    // Built with the same options but never fed, so what it saves after the load can come only
    // from the container.
    auto restored = makeRuntime(backend, everyFeature());
    ASSERT_TRUE(restored->loadCheckpoint(saved));
    EXPECT_EQ(restored->saveCheckpoint(), saved);
    EXPECT_EQ(restored->currentTime(), 30 * kMs);
    EXPECT_EQ(restored->committedWindows(), original->committedWindows());
}

TEST(JorvRuntimeCheckpoint, ResumedRunEqualsTheUninterruptedOne) {
    CpuWindowBackend backend;
    auto straight = fedRuntime(backend, everyFeature(false), 20 * kMs);
    const Blob middle = straight->saveCheckpoint();
    // The first runtime simply runs on after saving, which also shows that saving does not disturb
    // a run.
    straight->advance(60 * kMs);
    auto resumed = makeRuntime(backend, everyFeature(false));
    ASSERT_TRUE(resumed->loadCheckpoint(middle));
    // The inputs due at 23 ms and 41 ms lie after the checkpoint at 20 ms and are not fed again,
    // so the resumed run gets them from the container alone.
    resumed->advance(60 * kMs);
    EXPECT_EQ(resumed->saveCheckpoint(), straight->saveCheckpoint());
    EXPECT_EQ(resumed->fireLog(), straight->fireLog());
}

// The recorder's pending spike-bin times are not saved: spikes between the last sample and the
// checkpoint are missing from the resumed run's next spike bin.
TEST(JorvRuntimeCheckpoint, ResumedRunMissesSpikeBinsOfSpikesBeforeTheCheckpoint) {
    CpuWindowBackend backend;
    auto straight = fedRuntime(backend, everyFeature(true), 3 * kMs);  // neurons 0 and 1 fired
    const Blob middle = straight->saveCheckpoint();
    straight->advance(6 * kMs);
    auto resumed = makeRuntime(backend, everyFeature(true));
    ASSERT_TRUE(resumed->loadCheckpoint(middle));
    resumed->advance(6 * kMs);
    ASSERT_FALSE(straight->recorder()->samples().empty());
    ASSERT_FALSE(resumed->recorder()->samples().empty());
    // The first sample falls after the checkpoint at 3 ms, so both runs take it themselves and
    // neither reads it from the container.
    const RecordedSample& a = straight->recorder()->samples()[0];
    const RecordedSample& b = resumed->recorder()->samples()[0];
    EXPECT_EQ(a.spikeBins, (std::vector<double>{1, 1, 1, 1}));
    // Neurons 0 and 1 fired before the checkpoint and are lost from the bins; neurons 2 and 3
    // fired after it and are counted.
    EXPECT_EQ(b.spikeBins, (std::vector<double>{0, 0, 1, 1}));
    // The membranes and the fire log agree, so the difference is confined to the bins and the
    // simulation itself resumes exactly.
    EXPECT_EQ(a.membrane, b.membrane);
    EXPECT_EQ(resumed->fireLog(), straight->fireLog());
}

TEST(JorvRuntimeCheckpoint, PinsTheHeadAndTheRecordForms) {
    CpuWindowBackend backend;
    RuntimeOptions options;
    options.oscillation = Testing::fullOscillation();
    options.record = RecordSpec{};
    options.channels = {Testing::eyeChannel()};
    auto runtime = fedRuntime(backend, options, 5 * kMs);
    const Blob bytes = runtime->saveCheckpoint();
    // 8 bytes of magic, 8 of version length and 12 of version text make 28; the fixed ranges read
    // below need at least that many.
    ASSERT_GE(bytes.size(), 28u);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 8), std::string("JORVV1\r\n"));
    BlobCursor cursor(bytes, 8);
    std::uint64_t length = 0;
    ASSERT_TRUE(readWord(cursor, length));
    EXPECT_EQ(length, 12u);
    EXPECT_EQ(std::string(bytes.begin() + 16, bytes.begin() + 28), "2.0.0-beta.1");

    // Walk to field 11 and read the first fire phase sample and the first recorded spike.
    std::span<const std::uint8_t> skipped;
    cursor = BlobCursor(bytes, 28);
    // Each text or blob is a length word followed by that many bytes, so it can be stepped over
    // without knowing what is in it.
    ASSERT_TRUE(readWord(cursor, length) && cursor.readBytes(length, skipped));  // identity
    std::uint64_t word = 0;
    ASSERT_TRUE(readWord(cursor, word));
    EXPECT_EQ(word, 0xD1Fu);  // the definition hash comes first
    // Two more plain words follow the hash; they are read just to move the cursor.
    ASSERT_TRUE(readWord(cursor, word) && readWord(cursor, word));
    // Four length-prefixed blobs lie between those words and the fire phase samples.
    for (int blob = 0; blob < 4; ++blob) {
        ASSERT_TRUE(readWord(cursor, length) && cursor.readBytes(length, skipped));
    }
    std::uint64_t count = 0;
    ModelTime time = 0;
    NodeId neuron = 0;
    ASSERT_TRUE(readWord(cursor, count) && readWord(cursor, time) && readWord(cursor, neuron));
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(time, kMs);
    std::uint64_t phases = 0;
    // Starts at 99, as the padding and the tag do, so that the zeros expected below must have been
    // read from the bytes.
    std::uint32_t id = 99;
    std::uint32_t padding = 99;
    double phase = 0.0;
    // One phase entry is a 4-byte id, 4 bytes of padding and an 8-byte phase. The chain stops at
    // the first read that fails.
    ASSERT_TRUE(readWord(cursor, phases) && readU32(cursor, id) && readU32(cursor, padding) &&
                readWord(cursor, phase));
    EXPECT_EQ(phases, 1u);
    EXPECT_EQ(id, 0u);
    EXPECT_EQ(padding, 0u);
    // The phase is worked out again from the live bank at the spike's time and must match bit for
    // bit, since the container stores the double itself.
    EXPECT_EQ(phase, runtime->oscillatorBank()->phaseAt(0, kMs));
    // Starts at 1 because the first sample is already read. Samples differ in length with their
    // number of phases, so each one has to be walked to reach the recorded spikes.
    for (std::uint64_t k = 1; k < count; ++k) {
        ASSERT_TRUE(readWord(cursor, time) && readWord(cursor, neuron) && readWord(cursor, phases) &&
                    cursor.readBytes(phases * Format::kPhaseEntryBytes, skipped));
    }
    std::uint32_t tag = 99;
    // The count variable is used again, now for the recorder's spikes, which come straight after
    // the phase samples.
    ASSERT_TRUE(readWord(cursor, count) && readWord(cursor, neuron) && readU32(cursor, tag) &&
                readWord(cursor, time));
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(neuron, 0u);
    EXPECT_EQ(tag, 0u);
    EXPECT_EQ(time, kMs);
}

TEST(JorvRuntimeCheckpoint, ErrorChannelFieldLayout) {
    CpuWindowBackend backend;
    RuntimeOptions options;
    options.prediction = Testing::fullPrediction();
    auto runtime = makeRuntime(backend, options);
    // A value that appears nowhere else in the expected words, so a misplaced precision would be
    // noticed.
    runtime->errorChannels()->setPrecision(0, 2.5);
    observeError(*runtime);
    const Blob bytes = runtime->saveCheckpoint();
    // ... C = 1, precision, one observation {channel 0, 1, 2, 3, error, 4}, then 0.5 and 1.0.
    const std::size_t error = findWord(bytes, std::bit_cast<std::uint64_t>(0.375));
    ASSERT_NE(error, std::string::npos);
    const std::vector<std::uint64_t> expected = {1,
                                                 std::bit_cast<std::uint64_t>(2.5),
                                                 1,
                                                 0,
                                                 1,
                                                 2,
                                                 3,
                                                 std::bit_cast<std::uint64_t>(0.375),
                                                 4,
                                                 std::bit_cast<std::uint64_t>(0.5),
                                                 std::bit_cast<std::uint64_t>(1.0)};
    // The error is the eighth of the expected words, so the run of words starts seven words, or 56
    // bytes, before it.
    BlobCursor cursor(bytes, error - 7 * 8);
    for (const std::uint64_t want : expected) {
        std::uint64_t got = 0;
        ASSERT_TRUE(readWord(cursor, got));
        EXPECT_EQ(got, want);
    }

    // An error that the channel's clamp does not bound, or that is not finite, is refused.
    for (const double bad : {1.5, -1.25, std::numeric_limits<double>::quiet_NaN()}) {
        // Each bad value goes into a fresh copy, so exactly one word differs from a container the
        // runtime itself produced.
        Blob spoiled = bytes;
        putWord(spoiled, error, std::bit_cast<std::uint64_t>(bad));
        EXPECT_FALSE(runtime->loadCheckpoint(spoiled)) << bad;
    }
    // The three refused loads must have left no trace, the error observation included.
    EXPECT_EQ(runtime->saveCheckpoint(), bytes);
}

TEST(JorvRuntimeCheckpoint, CauseMapAndLineageDoNotDependOnInsertionOrder) {
    CpuWindowBackend backend;
    RuntimeOptions options;
    options.plasticity = Testing::fullPlasticity();
    options.record = RecordSpec{};
    // Takes the handles in the given order, hands one event per handle to a new runtime and
    // returns the bytes it saves.
    const auto observeInOrder = [&](std::vector<std::uint64_t> handles) {
        auto runtime = makeRuntime(backend, options);
        for (const std::uint64_t handle : handles) {
            JorvEvent e = Testing::eventAt(kMs, 1, EventKind::kSynapticDelivery);
            e.handle = handle;
            // The edge follows from the handle alone (41 gives 2), so both orders produce the same
            // set of events and nothing but the order differs.
            e.edge = handle % 3;
            // Each event is its own chain start, so no handle has to be known before another and
            // any order is valid.
            runtime->observeScheduled(e, kNoCauseHandle);
        }
        return runtime->saveCheckpoint();
    };
    const std::vector<std::uint64_t> handles = {41, 7, 1000, 3, 99, 12, 5000, 8};
    std::vector<std::uint64_t> reversed(handles.rbegin(), handles.rend());
    EXPECT_EQ(observeInOrder(handles), observeInOrder(reversed));
}

TEST(JorvRuntimeCheckpoint, VersionMismatchThrowsAndTinyContainersFail) {
    CpuWindowBackend backend;
    auto runtime = makeRuntime(backend, everyFeature());
    Blob bytes = runtime->saveCheckpoint();
    // Seven bytes cannot even hold the 8-byte magic. This returns false, whereas a version
    // mismatch throws, so callers have to handle both outcomes.
    EXPECT_FALSE(runtime->loadCheckpoint(std::span(bytes).first(7)));
    // The version text starts at byte 16 and its last of 12 characters is at offset 11, so beta.1
    // becomes beta.2 while the length stays right.
    bytes[16 + 11] = '2';
    try {
        runtime->loadCheckpoint(bytes);
        // Reached when the load returns normally; without it a missing exception would let the
        // test pass.
        ADD_FAILURE() << "no exception";
    } catch (const IncompatibleCheckpoint& e) {
        // The container's version is named first and the running engine's second.
        EXPECT_STREQ(e.what(),
                     "checkpoint engine_version '2.0.0-beta.2' is incompatible with '2.0.0-beta.1'");
    }
}

TEST(JorvRuntimeCheckpoint, RefusesContainersOfOtherRuntimes) {
    CpuWindowBackend backend;
    const Blob bytes = fedRuntime(backend, everyFeature(), 10 * kMs)->saveCheckpoint();
    struct Case {
        const char* name;
        std::function<void(RuntimeOptions&)> change;
    };
    // Each case takes one part away from the loading runtime while the container still carries
    // that part's state.
    const std::vector<Case> cases = {
        {"no recorder", [](RuntimeOptions& o) { o.record.reset(); }},
        {"no oscillators", [](RuntimeOptions& o) { o.oscillation.reset(); }},
        {"no plasticity", [](RuntimeOptions& o) { o.plasticity.reset(); }},
        {"no outcome eligibility", [](RuntimeOptions& o) { o.plasticity->outcomeEligibility = 0; }},
        {"no prediction", [](RuntimeOptions& o) { o.prediction.reset(); }},
        {"no input channels", [](RuntimeOptions& o) { o.channels.clear(); }},
        {"no return traces", [](RuntimeOptions& o) { o.record->returnTraceTimeConstants.clear(); }},
    };
    for (const Case& c : cases) {
        // Built anew for each case, so the runtime lacks just the one part under test.
        RuntimeOptions options = everyFeature();
        c.change(options);
        auto other = makeRuntime(backend, options);
        EXPECT_FALSE(other->loadCheckpoint(bytes)) << c.name;
    }
    // Another identity, hash or seed.
    Blob spoiled = bytes;
    // The identity's length word takes bytes 28 to 35, so 36 is the first character of its text.
    spoiled[36] ^= 1;  // inside the identity text
    EXPECT_FALSE(makeRuntime(backend, everyFeature())->loadCheckpoint(spoiled));
    // The identity has 10 characters, so it ends at 36 + 10 = 46. The definition hash starts there
    // and the seed one word later, at 54.
    for (const std::size_t word : {std::size_t{46}, std::size_t{54}}) {
        spoiled = bytes;
        spoiled[word] ^= 1;
        EXPECT_FALSE(makeRuntime(backend, everyFeature())->loadCheckpoint(spoiled)) << word;
    }
}

// Learning edge states and the outcome edge remap are sized for the runtime's own synapses.
TEST(JorvRuntimeCheckpoint, RefusesAnEngineWithAnotherSynapseCount) {
    CpuWindowBackend backend;
    // The same chain with one more synapse, from neuron 3 back to neuron 0.
    SynapseGraph larger = Testing::chainGraph();
    Synapse extra;
    extra.source = 3;
    extra.target = 0;
    extra.weight = 0.1f;
    extra.delay = kMs;
    larger.addSynapses(std::span(&extra, 1));
    RuntimeOptions options;
    options.plasticity = Testing::fullPlasticity();
    const Blob foreign = makeRuntime(backend, options, std::move(larger))->saveCheckpoint();
    auto runtime = makeRuntime(backend, options);
    const Blob before = runtime->saveCheckpoint();
    // The first attempt uses the other runtime's container as it is, where both the engine and the
    // learning state have the larger size.
    EXPECT_FALSE(runtime->loadCheckpoint(foreign));
    // The runtime's own container with the larger engine in field 7 (the rest still fits the runtime).
    const std::size_t engineAt = 8 + 8 + 12 + 8 + std::string("runtime-v2").size() + 3 * 8;
    // The two engine blobs may differ in length, so the end of the field is read from each
    // container: 70 + 8 + the stored length.
    const auto fieldEnd = [&](const Blob& b) {
        BlobCursor cursor(b, engineAt);
        std::uint64_t length = 0;
        readWord(cursor, length);
        return static_cast<std::ptrdiff_t>(engineAt + 8 + length);
    };
    // Head from the runtime itself, engine field from the larger one, tail from the runtime again.
    // Lengths and sections all parse, so the load can be refused only by comparing the synapse
    // counts.
    Blob spliced(before.begin(), before.begin() + static_cast<std::ptrdiff_t>(engineAt));
    spliced.insert(spliced.end(), foreign.begin() + static_cast<std::ptrdiff_t>(engineAt),
                   foreign.begin() + fieldEnd(foreign));
    spliced.insert(spliced.end(), before.begin() + fieldEnd(before), before.end());
    EXPECT_FALSE(runtime->loadCheckpoint(spliced));
    EXPECT_EQ(runtime->saveCheckpoint(), before);
}

// With outcome eligibility the container must end exactly after the lineage: every shorter prefix is
// refused, and a refused load leaves the runtime as it was.
TEST(JorvRuntimeCheckpoint, EveryCutIsRefusedWithOutcomeEligibility) {
    CpuWindowBackend backend;
    const Blob bytes = fedRuntime(backend, everyFeature(), 30 * kMs)->saveCheckpoint();
    // Stopped at 10 ms while the container is from 30 ms, so any part of a refused load that stuck
    // would show in the final comparison.
    auto runtime = fedRuntime(backend, everyFeature(), 10 * kMs);
    const Blob before = runtime->saveCheckpoint();
    // Goes from the empty container up to one byte short of the whole, so cuts fall inside fields
    // as well as between them.
    for (std::size_t length = 0; length < bytes.size(); ++length) {
        ASSERT_FALSE(runtime->loadCheckpoint(std::span(bytes).first(length))) << length;
    }
    // A single surplus byte is refused too, so trailing data cannot go unnoticed.
    Blob longer = bytes;
    longer.push_back(0);
    EXPECT_FALSE(runtime->loadCheckpoint(longer));
    EXPECT_EQ(runtime->saveCheckpoint(), before);
}

TEST(JorvRuntimeCheckpoint, RefusalAfterPartsWereAppliedLeavesTheRuntimeUnchanged) {
    CpuWindowBackend backend;
    const Blob later = fedRuntime(backend, everyFeature(), 40 * kMs)->saveCheckpoint();
    auto runtime = fedRuntime(backend, everyFeature(), 10 * kMs);
    const Blob before = runtime->saveCheckpoint();
    // The outcome section and the lineage behind it come late in the container, so by the time
    // they are found bad much of the earlier content has been read.
    const std::size_t outcome = findWord(later, Format::kOutcomeTag);
    ASSERT_NE(outcome, std::string::npos);
    const std::size_t tau = outcome + 8 + 8 + 8;  // tag, blob length, blob magic
    // The lineage ends the container, so its last entry starts one entry's size before the end.
    const std::size_t lastEntry = later.size() - Format::kLineageEntryBytes;
    // Skips the tag and the length word (16 bytes), the blob, and the lineage count (8). The blob
    // length is taken from the first byte of its word, which works while the blob is shorter than
    // 256 bytes and the low byte comes first.
    const std::size_t firstEntry = outcome + 16 + static_cast<std::size_t>(later[outcome + 8]) + 8;
    struct Case {
        const char* name;
        std::function<void(Blob&)> spoil;
    };
    const std::vector<Case> cases = {
        {"outcome blob of another tau (loaded last)", [&](Blob& b) { b[tau] ^= 1; }},
        {"lineage handle differs from its event's", [&](Blob& b) { b[lastEntry] ^= 1; }},
        {"lineage handle repeated",
         [&](Blob& b) {
             // Puts the first 16 bytes of the first entry over those of the last, so two entries
             // begin with the same handle. This needs at least two entries in the lineage.
             std::copy(b.begin() + static_cast<std::ptrdiff_t>(firstEntry),
                       b.begin() + static_cast<std::ptrdiff_t>(firstEntry + 16),
                       b.begin() + static_cast<std::ptrdiff_t>(lastEntry));
         }},
        {"lineage count beyond the bytes",
         [&](Blob& b) { putWord(b, firstEntry - 8, ~std::uint64_t{0} / 2); }},
    };
    // The untouched container loads, so the refusals below are due to the spoiled bytes and
    // nothing else.
    ASSERT_TRUE(makeRuntime(backend, everyFeature())->loadCheckpoint(later));
    for (const Case& c : cases) {
        Blob spoiled = later;
        c.spoil(spoiled);
        EXPECT_FALSE(runtime->loadCheckpoint(spoiled)) << c.name;
        // Checked after each case on the same runtime, so damage from one refused load cannot hide
        // behind the next.
        EXPECT_EQ(runtime->saveCheckpoint(), before) << c.name;
    }
}

// Without outcome eligibility a container may end before each optional section; the sections it lacks
// come back empty.
TEST(JorvRuntimeCheckpoint, CutContainersEmptyTheSectionsTheyLack) {
    CpuWindowBackend backend;
    RuntimeOptions options = everyFeature();
    // This turns the strict end check off. The tests above keep it on, and there any cut is
    // refused.
    options.plasticity->outcomeEligibility = 0;
    const Blob full = fedRuntime(backend, options, 30 * kMs)->saveCheckpoint();
    const Blob withOutcome = fedRuntime(backend, everyFeature(), 30 * kMs)->saveCheckpoint();
    struct Cut {
        const char* name;
        std::uint64_t tag;
    };
    for (const Cut cut : {Cut{"after the committed windows", Format::kRecorderStateTag},
                          Cut{"after the state columns", Format::kRecorderInputTag},
                          Cut{"after the input columns", Format::kRecorderTraceTag}}) {
        // Fed and advanced first, so the runtime already has filled columns, sums and traces;
        // finding them empty later shows that the load cleared them.
        auto runtime = fedRuntime(backend, options, 30 * kMs);
        // The cut falls just before the tag, so the section with that tag and everything after it
        // are missing.
        ASSERT_TRUE(runtime->loadCheckpoint(std::span(full).first(findWord(full, cut.tag)))) << cut.name;
        const Recorder& recorder = *runtime->recorder();
        ASSERT_FALSE(recorder.samples().empty());
        const RecordedSample& sample = recorder.samples().back();
        // The membrane is stored with the samples ahead of the optional sections, so it survives
        // all three cuts.
        EXPECT_FALSE(sample.membrane.empty());
        // Sections come in the order state, input, trace. Cutting at the input tag, for example,
        // leaves state true and input false.
        const bool state = cut.tag != Format::kRecorderStateTag;
        const bool input = cut.tag == Format::kRecorderTraceTag;
        EXPECT_EQ(sample.adaptation.empty(), !state) << cut.name;
        EXPECT_EQ(sample.spikeBins.empty(), !state) << cut.name;
        EXPECT_EQ(sample.excitatoryInput.empty(), !input) << cut.name;
        EXPECT_EQ(recorder.inputSums()[2].empty(), !input) << cut.name;
        // All three cuts lie before the trace section, so it is missing in each case.
        EXPECT_TRUE(sample.returnTraceSensory.empty()) << cut.name;
        const ReturnTraceBank& traces = *recorder.returnTraces();
        // The bank itself remains, with its neuron count and time constants, but its contents
        // equal those of a newly built one.
        EXPECT_EQ(traces.saveCheckpoint(),
                  ReturnTraceBank(traces.neuronCount(), traces.timeConstants()).saveCheckpoint())
            << cut.name;

        // The same three cuts on a container with outcome eligibility are refused, even though
        // they fall on section borders.
        auto outcome = fedRuntime(backend, everyFeature(), 30 * kMs);
        EXPECT_FALSE(outcome->loadCheckpoint(std::span(withOutcome).first(findWord(withOutcome, cut.tag))))
            << cut.name;
    }
}

}  // namespace
}  // namespace Trelvik::Core::Jorv

namespace Trelvik::Core::Jorv {
namespace {

// Inputs every 2 ms for the whole run keep the chain firing, so the lineage and the cause map would
// grow with model time; they stay bounded, and a run resumed half-way still equals the unbroken one.
TEST(JorvRuntimeCheckpoint, LongRunKeepsLineageAndCauseMapBounded) {
    constexpr ModelTime kRun = 2'000 * Testing::kMs;
    const auto options = [] {
        Testing::RuntimeOptions o = Testing::everyFeature(false);
        // The horizon is kept 10 ms past the end of the run, so the run never reaches it.
        o.horizon = kRun + 10 * Testing::kMs;
        return o;
    };
    const auto feedEvery2Ms = [](JorvRuntime& runtime, ModelTime from, ModelTime to) {
        // The end is exclusive, so the two halves share no input: the first feeds 1, 3, ... 999 ms
        // and the second 1000, 1002 and so on.
        for (ModelTime t = from; t < to; t += 2 * Testing::kMs) {
            runtime.injectChannelInput("eye", t, 1.0);
        }
    };
    CpuWindowBackend backend;
    auto straight = Testing::makeRuntime(backend, options());
    feedEvery2Ms(*straight, Testing::kMs, kRun / 2);
    straight->advance(kRun / 2);
    // Saved before the second half is fed, so the container holds none of those inputs.
    const Blob middle = straight->saveCheckpoint();
    const std::size_t lineageAtHalf = straight->deliveryLineage().size();
    const std::size_t causesAtHalf = straight->recorder()->causeCount();
    feedEvery2Ms(*straight, kRun / 2, kRun);
    straight->advance(kRun);

    // The furthest back in model time that one walk can go: its greatest number of steps, each
    // taking at most the largest delay.
    const ModelTime reach = kLineageWalkLimit * straight->largestDelay();
    ASSERT_GT(reach, 0);
    // Keeps the test meaningful: if the reach were close to the length of the run, an unpruned
    // lineage could pass as well.
    ASSERT_LT(reach, kRun / 4);
    for (const auto& [handle, entry] : straight->deliveryLineage().entries()) {
        // Entries may be older than one reach, but none older than three reaches before the end of
        // the run.
        EXPECT_GE(entry.delivery.time, kRun - reach - 2 * reach) << handle;
    }
    EXPECT_GT(lineageAtHalf, 0U);
    // The run is twice as long as at the first measurement, so a lineage that grew steadily would
    // come out at about double.
    EXPECT_LT(straight->deliveryLineage().size(), 2 * lineageAtHalf);
    EXPECT_LE(straight->recorder()->causeCount(), kDeliveredCauseLimit + causesAtHalf);

    auto resumed = Testing::makeRuntime(backend, options());
    ASSERT_TRUE(resumed->loadCheckpoint(middle));
    // The second half is fed after loading, at the same times as in the unbroken run, so both have
    // the same events ahead of them.
    feedEvery2Ms(*resumed, kRun / 2, kRun);
    resumed->advance(kRun);
    EXPECT_EQ(resumed->saveCheckpoint(), straight->saveCheckpoint());
    EXPECT_EQ(resumed->fireLog(), straight->fireLog());
}

// Outcome credit walks the delivery lineage back from each outcome fire. The lineage is pruned every
// window, but a walk from the window's fires must find exactly the chain it finds in a lineage that
// kept every entry ever recorded (gathered here after each step), and the pruned one must stay small.
TEST(JorvRuntimeCheckpoint, OutcomeWalksOverThePrunedLineageEqualThoseOverAnUnprunedOne) {
    constexpr ModelTime kRun = 1'500 * Testing::kMs;
    Testing::RuntimeOptions options = Testing::everyFeature(false);
    options.horizon = kRun + 10 * Testing::kMs;
    CpuWindowBackend backend;
    auto runtime = Testing::makeRuntime(backend, options);
    for (ModelTime t = Testing::kMs; t < kRun; t += 2 * Testing::kMs) {
        runtime->injectChannelInput("eye", t, 1.0);
    }
    std::unordered_map<std::uint64_t, LineageCause> everything;
    // Follows parents from a handle and collects edges until the walk limit, an empty cause or an
    // unknown handle. Events that are not synaptic deliveries add no edge but still use up one of
    // the allowed lookups, as the runtime's own walk must do for the results to agree.
    const auto walkEverything = [&](std::uint64_t handle) {
        std::vector<EdgeId> edges;
        for (int lookups = 0; lookups < kLineageWalkLimit && handle != kNoCauseHandle; ++lookups) {
            const auto found = everything.find(handle);
            if (found == everything.end()) {
                break;
            }
            if (found->second.delivery.kind == EventKind::kSynapticDelivery) {
                edges.push_back(found->second.delivery.edge);
            }
            handle = found->second.parent;
        }
        return edges;
    };
    std::size_t seenFires = 0;
    std::size_t walkedEdges = 0;
    std::size_t largestPruned = 0;
    // Small steps of 1 ms, so that entries are copied before later windows prune them.
    for (ModelTime t = Testing::kMs; t <= kRun; t += Testing::kMs) {
        runtime->advance(t);
        for (const auto& [handle, entry] : runtime->deliveryLineage().entries()) {
            // A handle seen in several steps is assigned again rather than duplicated, so the
            // final size counts distinct handles.
            everything.insert_or_assign(handle, entry);
        }
        largestPruned = std::max(largestPruned, runtime->deliveryLineage().size());
        const std::vector<FireRecord>& fires = runtime->fireLog();
        // The index carries over between steps, so each fire is compared once, right after the
        // step it occurred in and while the pruned lineage still has to cover it.
        for (; seenFires < fires.size(); ++seenFires) {
            const FireRecord& fire = fires[seenFires];
            if (fire.neuron != 2) {
                continue;
            }
            const std::vector<EdgeId> walked = walkEverything(fire.cause);
            ASSERT_EQ(runtime->lineageEdges(fire.cause), walked) << "fire at " << fire.time;
            walkedEdges += walked.size();
        }
    }
    // Guards against a pass in which all the walks were empty and therefore trivially equal.
    EXPECT_GT(walkedEdges, 0u);
    // At its largest the pruned lineage is still less than a quarter of all entries seen: with
    // 1,000 gathered it must have stayed below 250.
    EXPECT_LT(4 * largestPruned, everything.size());
}

// Fed for the whole run, the chain keeps firing and every log keeps growing until its bound; the recorder's
// samples reach theirs after 1.28 s and the lineage is pruned every window. From then on a second of
// model time adds to the checkpoint only the fire log's 24 bytes per spike and the recorder's cause map
// (its delivered causes stay far below their bound here), 24 bytes per entry.
TEST(JorvRuntimeCheckpoint, CheckpointSizeStaysFlatOnceTheBoundsAreReached) {
    constexpr ModelTime kSecond = 1'000 * Testing::kMs;
    Testing::RuntimeOptions options = Testing::everyFeature(false);
    options.horizon = 5 * kSecond;
    CpuWindowBackend backend;
    auto runtime = Testing::makeRuntime(backend, options);
    for (ModelTime t = Testing::kMs; t < 5 * kSecond; t += 2 * Testing::kMs) {
        runtime->injectChannelInput("eye", t, 1.0);
    }
    struct Point {
        std::size_t bytes;
        std::size_t fires;
        std::size_t causes;
        std::size_t traces;
    };
    std::vector<Point> points;
    // Measuring starts at 2 s, after the samples have reached their bound at 1.28 s, so the
    // filling phase does not count as growth.
    for (ModelTime second = 2; second <= 5; ++second) {
        runtime->advance(second * kSecond);
        points.push_back({runtime->saveCheckpoint().size(), runtime->fireLog().size(),
                          runtime->recorder()->causeCount(), runtime->learningControl()->traceLog().size()});
    }
    for (std::size_t i = 1; i < points.size(); ++i) {
        const Point& a = points[i - 1];
        const Point& b = points[i];
        // The chain must still be firing in each second, or a flat size would mean nothing.
        ASSERT_GT(b.fires, a.fires);
        const auto grew = [](std::size_t from, std::size_t to) {
            // Cast to signed before subtracting: a pruned count can shrink, and the unsigned
            // difference would wrap to a huge number.
            return static_cast<std::int64_t>(to) - static_cast<std::int64_t>(from);
        };
        // For example, 500 more fires and 1,000 more causes allow 24 * 500 + 24 * 1,000 = 36,000
        // bytes, plus whatever the learning trace log added.
        const std::int64_t accounted = 24 * grew(a.fires, b.fires) + 24 * grew(a.causes, b.causes) +
                                       static_cast<std::int64_t>(kLearningTraceBytes) * grew(a.traces, b.traces);
        // The 1,024 bytes are slack for parts that vary a little from save to save. The message
        // names the later point: i = 1 compares 2 s with 3 s and prints 3.
        EXPECT_LE(grew(a.bytes, b.bytes), accounted + 1024) << "second " << i + 2;
    }
    // Samples were dropped, which proves that their bound was really reached during the run.
    EXPECT_GT(runtime->recorder()->droppedSamples(), 0u);
}

}  // namespace
}  // namespace Trelvik::Core::Jorv
