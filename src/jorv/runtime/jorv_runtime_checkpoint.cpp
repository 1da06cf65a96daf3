// The runtime's "JORVV1" container: writing it, and reading it all or nothing. A load first reads and
// checks the whole container into a staged copy, then applies it part by part; each part that can still
// refuse (the nested blobs, the channel states) leaves an undo step, and a refusal runs them in reverse,
// so a false return leaves the runtime as it was.

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <string>
#include <utility>

#include "jorv/base/blob_reader.hpp"
#include "jorv/base/jorv_errors.hpp"
#include "jorv/runtime/jorv_runtime.hpp"
#include "jorv/runtime/runtime_checkpoint_format.hpp"

namespace Trelvik::Core::Jorv {

namespace {

namespace Format = RuntimeCheckpointFormat;

// Room reserved per neuron and in all for what the container holds besides the synapse graph, so the
// graph's bytes, most of a fresh runtime's, are not copied again when the buffer grows past them.
constexpr std::size_t kRoomPerNeuron = 512;
// Besides the graph's own bytes, 100 neurons reserve 100 x 512 + 65536 = 116736 bytes. This is an
// estimate, not a limit: a container that outgrows it still makes the buffer grow.
constexpr std::size_t kRoom = std::size_t{1} << 16U;

// ---- Writing ----

// Room for `more` bytes as appending them at once would make it: growing step by step while writing
// them would copy the buffer again at every doubling.
void makeRoom(Blob& bytes, std::size_t more) {
    // Capacity is never below size, so the subtraction cannot wrap. The reserve at least doubles
    // the used size: with 1000 bytes used and room for 200 more, asking for 300 reserves 2000,
    // while asking for 5000 reserves 6000.
    if (bytes.capacity() - bytes.size() < more) {
        bytes.reserve(bytes.size() + std::max(bytes.size(), more));
    }
}

// The text goes out as its raw bytes behind a length, without a terminator, so a text that holds a
// zero byte comes back unchanged through readSizedText.
void appendSizedText(Blob& bytes, std::string_view text) {
    appendSized(bytes, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

void appendDoubles(Blob& bytes, const std::vector<double>& values) {
    appendVector(bytes, values, [](Blob& out, double value) { appendWord(out, value); });
}

void appendPhases(Blob& bytes, const std::vector<PhaseReading>& phases) {
    appendVector(bytes, phases, [](Blob& out, const PhaseReading& reading) {
        appendU32(out, reading.id);
        // This zero word is part of the format: readPhases refuses a reading whose second word is
        // anything else.
        appendU32(out, std::uint32_t{0});
        appendWord(out, reading.phase);
    });
}

// An absent cause takes one byte, a present one that byte and the handle. Records that hold a
// cause therefore vary in length, and the readers can give no more than a minimum size for them.
void appendCause(Blob& bytes, const CauseRef& cause) {
    appendByte(bytes, cause.present ? 1 : 0);
    if (cause.present) {
        appendWord(bytes, cause.handle);
    }
}

// Written field by field rather than as a block of memory, so struct padding never reaches the
// container. readLineageEvent must keep exactly this order; a new field has to be added to both
// and to the entry size that stageOutcome divides by.
void appendLineageEvent(Blob& bytes, const JorvEvent& event) {
    appendWord(bytes, event.time);
    appendWord(bytes, event.handle);
    appendByte(bytes, event.kind);
    appendWord(bytes, event.source);
    appendWord(bytes, event.target);
    appendWord(bytes, event.edge);
    appendWord(bytes, event.value);
    appendWord(bytes, event.extra);
}

// ---- Reading ----

bool readSized(BlobCursor& cursor, std::span<const std::uint8_t>& out) {
    // Reading on a copy leaves the caller's cursor where it was when the length or the bytes are
    // missing. The result is a view into the container, not a copy, so it lives no longer than the
    // data behind the cursor.
    BlobCursor at = cursor;
    std::uint64_t length = 0;
    if (!at.readLe64(length) || length > at.remaining() || !at.readBytes(length, out)) {
        return false;
    }
    cursor = at;
    return true;
}

bool readSizedText(BlobCursor& cursor, std::string& out) {
    std::span<const std::uint8_t> bytes;
    if (!readSized(cursor, bytes)) {
        return false;
    }
    out.assign(bytes.begin(), bytes.end());
    return true;
}

bool readDoubles(BlobCursor& cursor, std::vector<double>& out) {
    return readVector(cursor, out, 8, [](BlobCursor& at, double& value) { return readWord(at, value); });
}

bool readPhases(BlobCursor& cursor, std::vector<PhaseReading>& out) {
    return readVector(cursor, out, Format::kPhaseEntryBytes, [](BlobCursor& at, PhaseReading& reading) {
        // The padding word is read into a local and must be zero, so a container with stray data
        // there is refused rather than quietly accepted.
        std::uint32_t padding = 0;
        return readU32(at, reading.id) && readU32(at, padding) && padding == 0 && readWord(at, reading.phase);
    });
}

bool readCause(BlobCursor& cursor, CauseRef& out) {
    std::uint8_t present = 0;
    // Anything but 0 or 1 is a fault, since appendCause writes no other value.
    if (!readByte(cursor, present) || present > 1) {
        return false;
    }
    // Resetting first means an absent cause carries the default handle and not one left in `out`
    // by an earlier read.
    out = CauseRef{};
    out.present = present == 1;
    return !out.present || readWord(cursor, out.handle);
}

// The chain stops at the first field that fails and leaves the event partly filled, so a caller
// must drop the event on false.
bool readLineageEvent(BlobCursor& cursor, JorvEvent& event) {
    return readWord(cursor, event.time) && readWord(cursor, event.handle) && readByte(cursor, event.kind) &&
           readWord(cursor, event.source) && readWord(cursor, event.target) && readWord(cursor, event.edge) &&
           readWord(cursor, event.value) && readWord(cursor, event.extra);
}

// Reads a count that must equal `expected`.
bool readCountOf(BlobCursor& cursor, std::uint64_t expected) {
    std::uint64_t count = 0;
    return readWord(cursor, count) && count == expected;
}

// The next u64 is `tag`; false (not moving) at the end of the data or on another word.
bool readTag(BlobCursor& cursor, std::uint64_t tag) {
    // The copy lets a mismatch leave the cursor in front of the word.
    BlobCursor at = cursor;
    std::uint64_t word = 0;
    if (!readWord(at, word) || word != tag) {
        return false;
    }
    cursor = at;
    return true;
}

// The sample columns of the optional recorder sections, in section and stored order. The input
// section is followed by the recorder's running input sums, the trace section by the return traces.
using SampleColumn = std::vector<double> RecordedSample::*;
// One tagged section: for each sample in turn, the listed columns one after the other. The member
// pointers let the writer and the reader pick the same vector out of any sample with
// `sample.*column`.
struct ColumnSection {
    std::uint64_t tag;
    std::vector<SampleColumn> columns;
};

// saveRecorderColumns and stageColumns both walk this one table, which keeps them in step.
// Reordering sections or columns, or adding one, therefore changes the container's layout on both
// sides at once, and data written before the change no longer reads back.
const std::vector<ColumnSection>& columnSections() {
    static const std::vector<ColumnSection> sections = {
        {Format::kRecorderStateTag,
         {&RecordedSample::adaptation, &RecordedSample::refractoryRemaining,
          &RecordedSample::pendingCandidateTime, &RecordedSample::spikeBins}},
        {Format::kRecorderInputTag,
         {&RecordedSample::excitatoryInput, &RecordedSample::inhibitoryInput, &RecordedSample::sensoryInput}},
        {Format::kRecorderTraceTag,
         {&RecordedSample::returnTraceExcitatory, &RecordedSample::returnTraceInhibitory,
          &RecordedSample::returnTraceSensory}},
    };
    return sections;
}

}  // namespace

// Undo steps of a load being applied; run in reverse unless the load is committed.
class CheckpointRollback {
public:
    CheckpointRollback() = default;
    // A copy would hold the same steps and run them a second time.
    CheckpointRollback(const CheckpointRollback&) = delete;
    CheckpointRollback& operator=(const CheckpointRollback&) = delete;
    // Reverse order lets a step find the runtime as it was just after its own part was applied;
    // the engine, applied first, is put back last. The destructor covers early returns and
    // unwinding exceptions alike. It is implicitly noexcept, so an exception escaping a step would
    // end the program.
    ~CheckpointRollback() {
        for (auto step = steps_.rbegin(); step != steps_.rend(); ++step) {
            (*step)();
        }
    }
    void add(std::function<void()> step) { steps_.push_back(std::move(step)); }
    // Dropping the steps also frees the pre-images they hold, and leaves the destructor with
    // nothing to run.
    void commit() { steps_.clear(); }

private:
    std::vector<std::function<void()>> steps_;
};

namespace {

// Loads a component from `blob`, keeping its pre-image for the rollback.
template <typename Component>
bool loadUndoable(Component& component, std::span<const std::uint8_t> blob, CheckpointRollback& rollback) {
    // The pre-image has to be taken before the load, which overwrites the state it describes.
    Blob before = component.saveCheckpoint();
    // No undo step is added on a refusal, so this relies on the component leaving itself unchanged
    // when its loadCheckpoint returns false.
    if (!component.loadCheckpoint(blob)) {
        return false;
    }
    // The step keeps a reference to the component and owns the pre-image, so the component must
    // stay in place until the rollback is committed or destroyed.
    rollback.add([&component, before = std::move(before)] { component.loadCheckpoint(before); });
    return true;
}

}  // namespace

// Everything a container holds, read and checked before any of it is applied.
struct JorvRuntime::StagedCheckpoint {
    struct ChannelState {
        double gain = 1.0;
        bool connected = false;
        InputChannelStats stats;
    };

    ModelTime currentTime = 0;
    // The blob members of this struct are views into the bytes passed to loadCheckpoint and are
    // valid only while those bytes are. An empty one means that the container holds no state for
    // that feature.
    std::span<const std::uint8_t> engine;
    std::span<const std::uint8_t> traces;
    std::span<const std::uint8_t> learning;
    std::span<const std::uint8_t> bank;
    std::vector<FirePhaseSample> firePhaseLog;
    std::vector<RecordedSpike> spikes;
    // Filled in two passes: stageRecords reads the heads, and stageColumns later adds the
    // remaining columns to the same elements.
    std::vector<RecordedSample> samples;
    // Strictly ascending by handle once stageRecords has accepted them.
    std::vector<std::pair<std::uint64_t, CauseRef>> causes;
    std::vector<ChannelState> channels;
    std::vector<double> precisions;
    std::vector<ErrorObservation> observations;
    // Read from the container only when the runtime has error channels. Otherwise these defaults
    // stay, and applyChannels returns before using them.
    std::array<double, 2> carried{0.5, 1.0};
    ModulationGains gains;
    std::uint64_t committedWindows = 0;
    // Stays at its default when the container ends before the input section.
    InputSums inputSums;
    std::span<const std::uint8_t> returnTraces;
    std::span<const std::uint8_t> outcome;
    std::unordered_map<std::uint64_t, LineageCause> lineage;
};

Blob JorvRuntime::saveCheckpoint() {
    Blob bytes;
    appendCheckpoint(bytes);
    return bytes;
}

void JorvRuntime::appendCheckpoint(Blob& bytes, LentGraphBlob* lent, LentFireLog* lentFires) {
    // This has to come first: while state is resident in the backend, the engine's own copy may
    // lag behind, and the lines below write what the runtime holds.
    materializeResident();
    const SynapseGraph& graph = engine_.graph();
    // The current size is added because reserve takes a total capacity and `bytes` may already
    // hold a caller's data.
    bytes.reserve(bytes.size() + graph.checkpointBytes() + kRoomPerNeuron * graph.nodeCount() + kRoom);
    appendMagic(bytes, Format::kMagic);
    // The version stands right after the magic so that a load can recognise another engine version
    // before it interprets any field whose layout might differ.
    appendSizedText(bytes, Format::kEngineVersion);
    appendSizedText(bytes, identity_);
    appendWord(bytes, definitionHash_);
    appendWord(bytes, seed_);
    appendWord(bytes, currentTime_);
    // The last argument is the number of bytes lent out instead of written, which the length in
    // front still counts: if an engine blob of 1000 bytes lends 600 of them, 400 are written under
    // a length of 1000. That argument is evaluated before the engine appends anything, so
    // lentFires->bytes() must already be right at the call.
    appendSizedInPlace(
        bytes, [this, lent, lentFires](Blob& out) { engine_.appendCheckpoint(out, lent, lentFires); },
        (lent != nullptr ? graph.checkpointBytes() : 0) + (lentFires != nullptr ? lentFires->bytes() : 0));
    // An absent feature is written as an empty blob, not left out. The field order stays fixed,
    // and stageCheckpoint compares the emptiness with the features of the loading runtime.
    appendSized(bytes, traces_ ? traces_->saveCheckpoint() : Blob{});
    appendSizedInPlace(bytes, [this](Blob& out) {
        if (learning_) {
            // The bound is reserved in one go because the blob is written straight into the
            // container, where repeated growth would copy everything already written, the graph
            // included.
            makeRoom(out, learning_->checkpointBytesBound());
            learning_->appendCheckpoint(out);
        }
    });
    appendSized(bytes, bank_ ? bank_->saveCheckpoint() : Blob{});
    // Only the samples still kept are written. The number of dropped ones is not stored, so it
    // does not survive a save and load.
    appendVector(bytes, firePhaseLog(), [](Blob& out, const FirePhaseSample& sample) {
        appendWord(out, sample.time);
        appendWord(out, sample.neuron);
        appendPhases(out, sample.phases);
    });
    saveRecorderHead(bytes);
    saveChannels(bytes);
    // Neither the gains nor the suppression flags get a count. stageGains reads as many as a
    // ModulationGains holds, so changing either size changes the format.
    for (const double gain : gains_.gains) {
        appendWord(bytes, gain);
    }
    for (const std::uint8_t flag : gains_.suppression) {
        appendByte(bytes, flag);
    }
    appendVector(bytes, gains_.list);
    appendWord(bytes, committedWindows_);
    saveRecorderColumns(bytes);
    // The tag is written even without outcome eligibility, followed by an empty blob and the
    // lineage, so that stageOutcome meets the same layout either way.
    appendWord(bytes, Format::kOutcomeTag);
    appendSized(bytes, outcome_ ? outcome_->saveCheckpoint() : Blob{});
    const std::vector<std::pair<std::uint64_t, LineageCause>> lineage = lineage_.entries();
    appendWord(bytes, static_cast<std::uint64_t>(lineage.size()));
    for (const auto& [handle, entry] : lineage) {
        appendWord(bytes, handle);
        appendLineageEvent(bytes, entry.delivery);
        appendWord(bytes, entry.parent);
    }
}

// Fields 12 to 14: spikes, sample heads and the cause map.
void JorvRuntime::saveRecorderHead(Blob& bytes) const {
    // Without a recorder the three lists are written with a count of zero, which is what
    // stageRecords demands of a runtime that has none.
    const std::size_t spikes = recorder_ ? recorder_->spikes().size() : 0;
    const std::span<const RecordedSample> samples =
        recorder_ ? recorder_->samples() : std::span<const RecordedSample>{};
    appendWord(bytes, static_cast<std::uint64_t>(spikes));
    for (std::size_t i = 0; i < spikes; ++i) {
        const RecordedSpike spike = recorder_->spikes()[i];
        appendWord(bytes, spike.neuron);
        appendU32(bytes, spike.tag);
        appendWord(bytes, spike.time);
        appendPhases(bytes, spike.phases);
        appendCause(bytes, spike.cause);
    }
    // Only the head of a sample goes here. Its other columns follow in the tagged sections of
    // saveRecorderColumns, which repeat the sample count so that the two can be matched.
    appendVector(bytes, samples, [](Blob& out, const RecordedSample& sample) {
        appendWord(out, sample.time);
        appendDoubles(out, sample.membrane);
        appendDoubles(out, sample.oscillatorPhases);
        appendWord(out, sample.synaptic);
    });
    // The order matters: stageRecords refuses handles that do not strictly ascend.
    const auto causes =
        recorder_ ? recorder_->causesByHandle() : std::vector<std::pair<std::uint64_t, CauseRef>>{};
    appendVector(bytes, causes, [](Blob& out, const std::pair<std::uint64_t, CauseRef>& entry) {
        appendWord(out, entry.first);
        appendCause(out, entry.second);
    });
}

// Fields 15 and 16: the input channels' states and the error channels.
void JorvRuntime::saveChannels(Blob& bytes) const {
    // Only what changes at run time is stored, namely gain, connection and statistics, matched to
    // channels by position. The rest of a channel comes from the options the loading runtime was
    // built with.
    const std::size_t channels = inputs_ ? inputs_->size() : 0;
    appendWord(bytes, static_cast<std::uint64_t>(channels));
    for (std::size_t i = 0; i < channels; ++i) {
        const InputChannelStats& stats = inputs_->stats(i);
        appendWord(bytes, inputs_->channel(i).gain);
        appendByte(bytes, inputs_->connected(i) ? 1 : 0);
        appendWord(bytes, stats.injections);
        appendWord(bytes, stats.eventsScheduled);
        appendWord(bytes, stats.injectionsDropped);
        appendWord(bytes, stats.lastInjectionTime);
    }
    if (!errors_) {
        // The zero count stands for the whole error channel part: no observations and no carried
        // values follow, and stageChannels stops reading at the same point.
        appendWord(bytes, std::uint64_t{0});
        return;
    }
    appendWord(bytes, static_cast<std::uint64_t>(errors_->channelCount()));
    // The precisions need no count of their own, because the channel count just written gives
    // their number.
    for (std::size_t i = 0; i < errors_->channelCount(); ++i) {
        appendWord(bytes, errors_->channel(i).precision);
    }
    appendVector(bytes, errors_->observations(), [](Blob& out, const ErrorObservation& observation) {
        appendWord(out, observation.channel);
        for (const std::uint64_t word : observation.words) {
            appendWord(out, word);
        }
        appendWord(out, observation.error);
        appendWord(out, observation.trailer);
    });
    for (const double value : errors_->carriedValues()) {
        appendWord(bytes, value);
    }
}

// Fields 19 to 25: the sample columns, the running input sums and the return traces.
void JorvRuntime::saveRecorderColumns(Blob& bytes) const {
    const std::span<const RecordedSample> samples =
        recorder_ ? recorder_->samples() : std::span<const RecordedSample>{};
    for (const ColumnSection& section : columnSections()) {
        appendWord(bytes, section.tag);
        // The vector's leading count is what readCountOf compares with the number of sample heads.
        // Without a recorder it is zero, but the tag is still written.
        appendVector(bytes, samples, [&](Blob& out, const RecordedSample& sample) {
            for (const SampleColumn column : section.columns) {
                appendDoubles(out, sample.*column);
            }
        });
        if (section.tag == Format::kRecorderInputTag) {
            for (std::size_t which = 0; which < 3; ++which) {
                // Three vectors are written even without a recorder, then empty ones, because the
                // reader expects them after the input section regardless.
                appendDoubles(bytes, recorder_ ? recorder_->inputSums()[which] : std::vector<double>{});
            }
        }
    }
    const ReturnTraceBank* traces = recorder_ ? recorder_->returnTraces() : nullptr;
    appendSized(bytes, traces != nullptr ? traces->saveCheckpoint() : Blob{});
}

bool JorvRuntime::loadCheckpoint(std::span<const std::uint8_t> bytes) {
    StagedCheckpoint staged;
    // Staging is const and fills only the local copy, so a fault found here needs no undo.
    // `staged` points into `bytes`, which therefore has to stay alive through applyCheckpoint.
    if (!stageCheckpoint(bytes, staged)) {
        return false;
    }
    return applyCheckpoint(staged);
}

// Reads the whole container into `staged`; false at the first fault. Throws IncompatibleCheckpoint for
// another engine version.
bool JorvRuntime::stageCheckpoint(std::span<const std::uint8_t> bytes, StagedCheckpoint& staged) const {
    BlobCursor cursor(bytes);
    if (!readMagic(cursor, Format::kMagic)) {
        return false;
    }
    std::string version;
    if (!readSizedText(cursor, version)) {
        return false;
    }
    // This runs before the identity checks, so a container of another version throws even if it
    // also belongs to a different network, for which a plain false would be returned.
    if (version != Format::kEngineVersion) {
        throw IncompatibleCheckpoint("checkpoint engine_version '" + version + "' is incompatible with '" +
                                     std::string(Format::kEngineVersion) + "'");
    }
    std::string identity;
    std::uint64_t hash = 0;
    std::uint64_t seed = 0;
    if (!readSizedText(cursor, identity) || !readWord(cursor, hash) || !readWord(cursor, seed) ||
        !readWord(cursor, staged.currentTime)) {
        return false;
    }
    // Nested blobs are sized and indexed for one particular network, so a container from another
    // definition, seed or identity is turned away before they are looked at.
    if (hash != definitionHash_ || seed != seed_ || identity != identity_) {
        return false;
    }
    if (!readSized(cursor, staged.engine) || !readSized(cursor, staged.traces) ||
        !readSized(cursor, staged.learning) || !readSized(cursor, staged.bank)) {
        return false;
    }
    // Each comparison is true when blob and feature disagree. With traces_ set, an empty blob
    // gives true == true and is refused; without traces_, a filled blob gives false == false and
    // is refused too. After this check, applyCheckpoint can skip an absent feature without losing
    // data.
    if (staged.traces.empty() == (traces_ != nullptr) || staged.learning.empty() == (learning_ != nullptr) ||
        staged.bank.empty() == bank_.has_value()) {
        return false;
    }
    // The order follows the container and carries a dependency: stageColumns fills the samples
    // that stageRecords created.
    return stageRecords(cursor, staged) && stageChannels(cursor, staged) && stageGains(cursor, staged) &&
           stageColumns(cursor, staged) && stageOutcome(cursor, staged);
}

// Fields 11 to 14.
bool JorvRuntime::stageRecords(BlobCursor& cursor, StagedCheckpoint& staged) const {
    const bool records =
        readVector(cursor, staged.firePhaseLog, Format::kFirePhaseSampleMinBytes,
                   [](BlobCursor& at, FirePhaseSample& sample) {
                       return readWord(at, sample.time) && readWord(at, sample.neuron) &&
                              readPhases(at, sample.phases);
                   }) &&
        readVector(cursor, staged.spikes, Format::kRecordedSpikeMinBytes,
                   [](BlobCursor& at, RecordedSpike& spike) {
                       return readWord(at, spike.neuron) && readU32(at, spike.tag) &&
                              readWord(at, spike.time) && readPhases(at, spike.phases) &&
                              readCause(at, spike.cause);
                   }) &&
        readVector(cursor, staged.samples, Format::kSampleHeadMinBytes,
                   [](BlobCursor& at, RecordedSample& sample) {
                       return readWord(at, sample.time) && readDoubles(at, sample.membrane) &&
                              readDoubles(at, sample.oscillatorPhases) && readWord(at, sample.synaptic);
                   }) &&
        readVector(cursor, staged.causes, Format::kCauseEntryMinBytes,
                   [](BlobCursor& at, std::pair<std::uint64_t, CauseRef>& entry) {
                       return readWord(at, entry.first) && readCause(at, entry.second);
                   });
    if (!records) {
        return false;
    }
    // Records in the container with no recorder to take them would be lost, so they count as
    // foreign data.
    if (!recorder_ && (!staged.spikes.empty() || !staged.samples.empty() || !staged.causes.empty())) {
        return false;
    }
    // The map is written ascending; a repeated handle would silently drop a cause.
    for (std::size_t i = 1; i < staged.causes.size(); ++i) {
        // Comparing neighbours is enough to catch both repeats and disorder: 3, 7, 7 and 3, 7, 5
        // are each refused at the third entry.
        if (staged.causes[i].first <= staged.causes[i - 1].first) {
            return false;
        }
    }
    return true;
}

// Fields 15 and 16.
bool JorvRuntime::stageChannels(BlobCursor& cursor, StagedCheckpoint& staged) const {
    const std::size_t inputCount = inputs_ ? inputs_->size() : 0;
    const bool inputs = readVector(cursor, staged.channels, Format::kInputChannelBytes,
                                   [](BlobCursor& at, StagedCheckpoint::ChannelState& state) {
                                       std::uint8_t connected = 0;
                                       const bool read = readWord(at, state.gain) &&
                                                         readByte(at, connected) &&
                                                         readWord(at, state.stats.injections) &&
                                                         readWord(at, state.stats.eventsScheduled) &&
                                                         readWord(at, state.stats.injectionsDropped) &&
                                                         readWord(at, state.stats.lastInjectionTime);
                                       state.connected = connected != 0;
                                       // The byte must be 0 or 1; converting it to bool alone
                                       // would hide any other value.
                                       return read && connected <= 1;
                                   });
    if (!inputs || staged.channels.size() != inputCount) {
        return false;
    }
    const std::size_t errorCount = errors_ ? errors_->channelCount() : 0;
    // Without error channels the expected count is zero, so a container that has some is refused
    // before the early return below.
    if (!readCountOf(cursor, errorCount)) {
        return false;
    }
    if (!errors_) {
        return true;
    }
    // The precisions are only read here. Whether a channel accepts them is decided by setPrecision
    // in applyChannels, under the rollback.
    staged.precisions.resize(errorCount);
    for (double& precision : staged.precisions) {
        if (!readWord(cursor, precision)) {
            return false;
        }
    }
    const bool observations =
        readVector(cursor, staged.observations, Format::kObservationBytes,
                   [](BlobCursor& at, ErrorObservation& observation) {
                       return readWord(at, observation.channel) && readWord(at, observation.words[0]) &&
                              readWord(at, observation.words[1]) && readWord(at, observation.words[2]) &&
                              readWord(at, observation.error) && readWord(at, observation.trailer);
                   });
    if (!observations || !readWord(cursor, staged.carried[0]) || !readWord(cursor, staged.carried[1])) {
        return false;
    }
    // The drive bound assumes |error| <= clamp for every error a channel holds.
    for (const ErrorObservation& observation : staged.observations) {
        // The index test comes first because the clamp is looked up with it. The finiteness test
        // is needed as well: a NaN compares false with everything and would pass the clamp test.
        // With a clamp of 2.0, an error of -2.0 is accepted and 2.5 is refused.
        if (observation.channel >= errorCount || !std::isfinite(observation.error) ||
            std::fabs(observation.error) > errors_->channel(observation.channel).clamp) {
            return false;
        }
    }
    return true;
}

// Fields 17 and 18.
bool JorvRuntime::stageGains(BlobCursor& cursor, StagedCheckpoint& staged) const {
    for (double& gain : staged.gains.gains) {
        if (!readWord(cursor, gain)) {
            return false;
        }
    }
    for (std::uint8_t& flag : staged.gains.suppression) {
        if (!readByte(cursor, flag)) {
            return false;
        }
    }
    return readVector(cursor, staged.gains.list) && readWord(cursor, staged.committedWindows);
}

// Fields 19 to 25; the container may end before each section's tag, and the sections from there on
// stay empty.
bool JorvRuntime::stageColumns(BlobCursor& cursor, StagedCheckpoint& staged) const {
    const std::uint64_t sampleCount = staged.samples.size();
    for (const ColumnSection& section : columnSections()) {
        // Ending here also leaves the return traces empty, for which applyReturnTraces loads a
        // fresh bank. stageOutcome then finds no data either, so such a container loads only into
        // a runtime without outcome eligibility.
        if (cursor.remaining() == 0) {
            return true;
        }
        // A column takes at least the 8 bytes of its count, so the state section with four columns
        // needs 32 bytes per sample. For 10 samples and 319 bytes left, 319 / 32 = 9 and the
        // section is refused before any column is read. Dividing avoids the overflow that
        // multiplying a large count could cause.
        const std::size_t minBytes = section.columns.size() * 8;
        if (!readTag(cursor, section.tag) || !readCountOf(cursor, sampleCount) ||
            sampleCount > cursor.remaining() / minBytes) {
            return false;
        }
        // Values are grouped by sample, not by column, matching the nested loops of
        // saveRecorderColumns.
        for (RecordedSample& sample : staged.samples) {
            for (const SampleColumn column : section.columns) {
                if (!readDoubles(cursor, sample.*column)) {
                    return false;
                }
            }
        }
        if (section.tag != Format::kRecorderInputTag) {
            continue;
        }
        for (std::vector<double>& sums : staged.inputSums) {
            if (!readDoubles(cursor, sums)) {
                return false;
            }
        }
    }
    const bool hasBank = recorder_ && recorder_->returnTraces() != nullptr;
    // The blob must be present exactly when the recorder has a return trace bank. This check is
    // reached only if all the sections were there; a container that ended earlier has already
    // returned true.
    return readSized(cursor, staged.returnTraces) && staged.returnTraces.empty() != hasBank;
}

// Fields 26 to 28; the data ends with them.
bool JorvRuntime::stageOutcome(BlobCursor& cursor, StagedCheckpoint& staged) const {
    // Ending here is accepted only without outcome eligibility, and the staged lineage stays
    // empty, so applying it clears the runtime's lineage.
    if (cursor.remaining() == 0) {
        return !outcome_;
    }
    if (!readTag(cursor, Format::kOutcomeTag) || !readSized(cursor, staged.outcome) ||
        staged.outcome.empty() == (outcome_ != nullptr)) {
        return false;
    }
    std::uint64_t count = 0;
    // Bounding the count by the bytes left keeps the reserve below from allocating for entries the
    // data cannot hold.
    if (!readWord(cursor, count) || count > cursor.remaining() / Format::kLineageEntryBytes) {
        return false;
    }
    // This is the count of the runtime's present graph, as the staged engine has not been loaded
    // yet. The bound still holds afterwards, because applyCheckpoint refuses an engine blob with a
    // different synapse count.
    const std::uint64_t synapses = engine_.graph().synapseCount();
    staged.lineage.reserve(count);
    for (std::uint64_t i = 0; i < count; ++i) {
        std::uint64_t handle = 0;
        LineageCause entry;
        if (!readWord(cursor, handle) || !readLineageEvent(cursor, entry.delivery) ||
            !readWord(cursor, entry.parent)) {
            return false;
        }
        // A synaptic delivery names its synapse; outcome credit indexes the remap with it.
        const bool edgeKnown =
            entry.delivery.kind != EventKind::kSynapticDelivery || entry.delivery.edge < synapses;
        // The handle is stored twice and both copies must agree. The emplace comes last, so a
        // repeated handle is refused instead of being dropped in silence.
        if (handle != entry.delivery.handle || !edgeKnown || !staged.lineage.emplace(handle, entry).second) {
            return false;
        }
    }
    // Bytes left over after the last field make the container malformed.
    return cursor.remaining() == 0;
}

// Applies a staged container; false (after undoing what was applied) when a part refuses.
bool JorvRuntime::applyCheckpoint(StagedCheckpoint& staged) {
    CheckpointRollback rollback;
    // Taken before the engine is loaded, since afterwards the graph reports the loaded count.
    const std::uint64_t synapses = engine_.graph().synapseCount();
    Blob engineBefore = engine_.saveCheckpoint();
    if (!engine_.loadCheckpoint(BlobCursor(staged.engine))) {
        return false;
    }
    // Registered before the synapse check below, so that a mismatch there already puts the old
    // engine state back.
    rollback.add([this, before = std::move(engineBefore)] { engine_.loadCheckpoint(BlobCursor(before)); });
    // Learning edge states and the outcome edge remap are sized for the runtime's synapses.
    if (engine_.graph().synapseCount() != synapses) {
        return false;
    }
    if ((traces_ && !loadUndoable(*traces_, staged.traces, rollback)) ||
        (learning_ && !loadUndoable(*learning_, staged.learning, rollback)) ||
        (bank_ && !loadUndoable(*bank_, staged.bank, rollback))) {
        return false;
    }
    if (!applyChannels(staged, rollback)) {
        return false;
    }
    // This must follow the engine load, because the trace bank is sized by the engine's neuron
    // count.
    if (recorder_ && !applyReturnTraces(staged, rollback)) {
        return false;
    }
    if (outcome_ && !loadUndoable(*outcome_, staged.outcome, rollback)) {
        return false;
    }
    // Nothing below can refuse.
    rollback.commit();
    if (recorder_) {
        recorder_->restoreRecords(staged.spikes, std::move(staged.samples), staged.causes);
        recorder_->restoreInputSums(std::move(staged.inputSums));
    }
    // The lineage, gains and phase log are replaced as a whole, not merged; entries from before
    // the load do not remain.
    lineage_.restore(std::move(staged.lineage));
    gains_ = std::move(staged.gains);
    firePhaseLog_.restore(std::move(staged.firePhaseLog));
    currentTime_ = staged.currentTime;
    committedWindows_ = staged.committedWindows;
    // The modulations have to be bound again now that the bank holds the loaded state. Passing
    // true would recreate the bank and throw that state away.
    bindOscillatorPhases(false);
    return true;
}

bool JorvRuntime::applyChannels(const StagedCheckpoint& staged, CheckpointRollback& rollback) {
    if (inputs_) {
        std::vector<StagedCheckpoint::ChannelState> before;
        for (std::size_t i = 0; i < inputs_->size(); ++i) {
            before.push_back({inputs_->channel(i).gain, inputs_->connected(i), inputs_->stats(i)});
        }
        // The undo step is added before the first channel changes. If the third of three channels
        // refuses, the first two already hold new values, and the step resets all three.
        rollback.add([this, before = std::move(before)] {
            for (std::size_t i = 0; i < before.size(); ++i) {
                inputs_->restoreChannelState(i, before[i].gain, before[i].connected, before[i].stats);
            }
        });
        // stageChannels has made sure that the staged states are as many as the channels, so the
        // index is valid on both sides.
        for (std::size_t i = 0; i < staged.channels.size(); ++i) {
            const StagedCheckpoint::ChannelState& state = staged.channels[i];
            if (!inputs_->restoreChannelState(i, state.gain, state.connected, state.stats)) {
                return false;
            }
        }
    }
    if (!errors_) {
        return true;
    }
    std::vector<double> precisions;
    for (std::size_t i = 0; i < errors_->channelCount(); ++i) {
        precisions.push_back(errors_->channel(i).precision);
    }
    // Registered before any precision is set, for the same reason as above: a refusal halfway
    // leaves earlier channels changed.
    rollback.add([this, precisions = std::move(precisions), observations = errors_->observations(),
                  carried = errors_->carriedValues()] {
        for (std::size_t i = 0; i < precisions.size(); ++i) {
            errors_->setPrecision(i, precisions[i]);
        }
        errors_->restoreObservations(observations, carried);
    });
    // setPrecision reports a value it does not accept by throwing, while loadCheckpoint promises
    // false for bad data, so the exception is translated here. The rollback then runs in the
    // caller, applyCheckpoint.
    try {
        for (std::size_t i = 0; i < staged.precisions.size(); ++i) {
            errors_->setPrecision(i, staged.precisions[i]);
        }
    } catch (const InvalidPrediction&) {
        return false;
    }
    // There is no result to check: stageChannels has already tested the channel index and clamp of
    // these observations.
    errors_->restoreObservations(staged.observations, staged.carried);
    return true;
}

// The recorder's return traces: the staged blob, or a fresh bank when the container has none.
bool JorvRuntime::applyReturnTraces(const StagedCheckpoint& staged, CheckpointRollback& rollback) {
    recorder_->ensureReturnTraces(engine_.neuronCount());
    ReturnTraceBank* traces = recorder_->returnTraces();
    if (traces == nullptr) {
        return true;
    }
    if (!staged.returnTraces.empty()) {
        return loadUndoable(*traces, staged.returnTraces, rollback);
    }
    // A fresh bank of the same size and time constants supplies the blob, so traces from before
    // the load do not linger. Going through loadUndoable keeps this reset undoable should the
    // outcome blob refuse afterwards.
    const Blob fresh = ReturnTraceBank(traces->neuronCount(), traces->timeConstants()).saveCheckpoint();
    return loadUndoable(*traces, fresh, rollback);
}

}  // namespace Trelvik::Core::Jorv
