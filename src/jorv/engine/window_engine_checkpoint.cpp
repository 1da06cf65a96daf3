// The window engine's "JORVWEN5" checkpoint: everything that changes while the network runs. What
// construction fixes (neuron parameters, seed, horizon, hooks, the external-input flag) is not saved;
// a blob restores only into an engine built with the same arguments.

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "jorv/base/padded_record.hpp"
#include "jorv/engine/window_engine.hpp"
#include "jorv/engine/window_engine_format.hpp"
#include "jorv/events/jorv_event_record.hpp"
#include "orchestration/encoding/stable_hash.hpp"

namespace Trelvik::Core::Jorv {
namespace {

// More than the blob's counts, counters, sizes, flag and magic together.
constexpr std::size_t kHeaderBytesBound = 16 * 8;

using FiringRecord = PaddedRecord<kEngineFiringBytes>;

// The field order is part of the format and must match readState. Six 8-byte words make the 48
// bytes of kEngineStateBytes, which loadCheckpoint uses to bound the neuron count.
void appendState(Blob& bytes, const Kernel::State& s) {
    appendWord(bytes, s.membrane);
    appendWord(bytes, s.adaptation);
    appendWord(bytes, s.clearance);
    appendWord(bytes, s.last_update);
    appendWord(bytes, s.refractory_until);
    appendWord(bytes, s.candidate_bound);
}

// Stops at the first word that cannot be read and leaves the later fields as they were, so a
// failed state must be discarded.
bool readState(BlobCursor& cursor, Kernel::State& s) {
    return readWord(cursor, s.membrane) && readWord(cursor, s.adaptation) && readWord(cursor, s.clearance) &&
           readWord(cursor, s.last_update) && readWord(cursor, s.refractory_until) &&
           readWord(cursor, s.candidate_bound);
}

void appendCandidate(Blob& bytes, const PendingCandidate& c) {
    appendWord(bytes, c.time);
    appendWord(bytes, c.bound);
    appendWord(bytes, c.handle);
}

bool readCandidate(BlobCursor& cursor, PendingCandidate& c) {
    return readWord(cursor, c.time) && readWord(cursor, c.bound) && readWord(cursor, c.handle);
}

void appendFiring(Blob& bytes, const Kernel::Firing& f) {
    // The fields end at byte 49 (the flag sits at offset 48), and the record is padded to 56 so
    // that firing records have one fixed size.
    appendPadded<kEngineFiringBytes>(bytes, [&](FiringRecord& record) {
        record.put<0>(f.hazard);
        record.put<8>(f.hazard_beta);
        record.put<16>(f.threshold);
        record.put<24>(f.adaptation_coupling);
        record.put<32>(f.stochastic_scale);
        record.put<40>(f.max_hazard);
        record.put<48>(f.deterministic);
    });
}

bool readFiring(BlobCursor& cursor, Kernel::Firing& f) {
    FiringRecord record;
    if (!readPadded(cursor, record)) {
        return false;
    }
    f.hazard = record.get<0, double>();
    f.hazard_beta = record.get<8, double>();
    f.threshold = record.get<16, double>();
    f.adaptation_coupling = record.get<24, double>();
    f.stochastic_scale = record.get<32, double>();
    f.max_hazard = record.get<40, double>();
    f.deterministic = record.get<48, std::uint8_t>();
    return true;
}

// `count` records of a list whose length the caller checked against the bytes left.
template <typename T, typename Read>
bool readRecords(BlobCursor& cursor, std::uint64_t count, std::vector<T>& out, Read read) {
    // Allocates before reading anything, so the caller's check of `count` against the bytes left
    // is what keeps a damaged count from asking for huge memory.
    out.resize(static_cast<std::size_t>(count));
    for (T& record : out) {
        if (!read(cursor, record)) {
            return false;
        }
    }
    return true;
}

// Within one process only: the records' own bytes, which hold no padding.
std::uint64_t digestOf(std::span<const FireRecord> fires) {
    return Orchestration::stableHash64(
        std::span(reinterpret_cast<const std::uint8_t*>(fires.data()), fires.size_bytes()));
}

// A u64 length and that many bytes, which must lie in the blob.
bool readSized(BlobCursor& cursor, std::span<const std::uint8_t>& out) {
    std::uint64_t length = 0;
    // The length is compared as a 64-bit value before the cast, so a length larger than the blob
    // is refused, not truncated.
    return readWord(cursor, length) && length <= cursor.remaining() &&
           cursor.readBytes(static_cast<std::size_t>(length), out);
}

}  // namespace

Blob WindowEngine::saveCheckpoint() {
    Blob bytes;
    appendCheckpoint(bytes);
    return bytes;
}

// With both pointers null the blob is complete. A non-null pointer leaves that part's bytes out
// and records where they belong. Offsets count from the start of `bytes`, including anything it
// held before the call.
void WindowEngine::appendCheckpoint(Blob& bytes, LentGraphBlob* lent, LentFireLog* lentFires) {
    flushDeferredStreams();
    const std::vector<FireRecord>& fires = fireLog();
    spontaneous_.storeStates();
    // The streams and the store are serialised ahead of their turn because the reserve below needs
    // their sizes.
    const Blob streams = random_.snapshot();
    const Blob store = store_->saveCheckpoint();
    // The min keeps the subtraction from wrapping: 1000 fires with 900 lent keep 100, and with
    // 1200 lent keep 0. That last case is refused further down.
    const std::size_t keptFires =
        fires.size() - std::min(fires.size(), lentFires != nullptr ? lentFires->count : 0);
    // Room for everything up front: the synapse graph is most of it, and growing past it would copy it.
    bytes.reserve(bytes.size() + kHeaderBytesBound + streams.size() + store.size() +
                  graph_.checkpointBytes() +
                  states_.size() * (kEngineStateBytes + kEngineCandidateBytes + kEngineFiringBytes) +
                  keptFires * kFireRecordBytes + observerEvents_.size() * kEventRecordBytes);
    appendMagic(bytes, kWindowEngineMagic);
    appendWord(bytes, static_cast<std::uint64_t>(states_.size()));
    for (const Kernel::State& s : states_) {
        appendState(bytes, s);
    }
    appendSized(bytes, streams);
    // No count precedes the candidates: there is one per neuron, and the loader reuses the state
    // count.
    for (const PendingCandidate& c : candidates_) {
        appendCandidate(bytes, c);
    }
    if (lentFires != nullptr) {
        if (lentFires->count > fires.size()) {
            throw std::logic_error("JORV fire log is shorter than the fires lent");
        }
        const std::span<const FireRecord> kept = std::span(fires).subspan(lentFires->count);
        // The count word covers the whole log, not just the records kept. With 1000 fires and 900
        // lent it says 1000, 100 records (2400 bytes) follow, and the other 21600 bytes belong at
        // `offset`.
        appendWord(bytes, static_cast<std::uint64_t>(fires.size()));
        lentFires->offset = bytes.size();
        lentFires->digest = digestOf(std::span(fires).first(lentFires->count));
        for (const FireRecord& fire : kept) {
            appendFireRecord(bytes, fire);
        }
    } else {
        appendVector(bytes, fires, appendFireRecord);
    }
    appendWord(bytes, counters_.windowCount);
    appendWord(bytes, counters_.eventCount);
    appendWord(bytes, counters_.processedCount);
    appendWord(bytes, counters_.evaluatedCount);
    appendWord(bytes, counters_.acceptedCount);
    if (lent != nullptr) {
        *lent = {.offset = 0, .bytes = graph_.checkpointBytes(), .revision = graph_.revision()};
        // The size word is written even though the graph is left out, so filling the gap needs no
        // change to the bytes around it.
        appendWord(bytes, static_cast<std::uint64_t>(lent->bytes));
        // Counted without any lent fires: once those are put back, the graph belongs
        // lentFires->bytes() further on.
        lent->offset = bytes.size();
    } else {
        appendSizedInPlace(bytes, [this](Blob& out) { graph_.appendCheckpoint(out); });
    }
    appendVector(bytes, firings_, appendFiring);
    appendByte(bytes, heterogeneous_ ? 1 : 0);
    appendVector(bytes, observerEvents_, appendEventRecord);
    appendWord(bytes, observerCursor_);
    // Must stay last, since loadCheckpoint requires the store's length to equal the bytes left.
    appendSized(bytes, store);
}

void WindowEngine::appendLentFires(Blob& bytes, const LentFireLog& lent) const {
    const std::vector<FireRecord>& fires = fireLog();
    // The count is tested first, because taking the first `count` records of a shorter log would
    // run past its end.
    if (lent.count > fires.size() || digestOf(std::span(fires).first(lent.count)) != lent.digest) {
        throw std::logic_error("JORV fire log changed under a snapshot that lends it");
    }
    // Only the records are written; their count word is already in the checkpoint.
    for (std::size_t i = 0; i < lent.count; ++i) {
        appendFireRecord(bytes, fires[i]);
    }
}

// Reads every section into locals and assigns the members only once nothing can fail any more, so
// a refused blob leaves the states, graph, fires and counters in place.
bool WindowEngine::loadCheckpoint(BlobCursor cursor) {
    flushDeferredStreams();
    const std::uint64_t n = neurons_.size();
    std::uint64_t count = 0;
    // Dividing the bytes left avoids an overflowing product. Three neurons need 144 bytes; with
    // 143 left, 143 / 48 is 2 and the blob is refused.
    if (!readMagic(cursor, kWindowEngineMagic) || !readWord(cursor, count) || count != n ||
        n > cursor.remaining() / kEngineStateBytes) {
        return false;
    }
    std::vector<Kernel::State> states;
    if (!readRecords(cursor, n, states, readState)) {
        return false;
    }

    std::span<const std::uint8_t> randomBytes;
    Runtime::RandomContext random(seed_);
    // The seed is compared after the restore, so streams saved under another master seed are
    // refused.
    if (!readSized(cursor, randomBytes) || !random.restore(randomBytes) || random.masterSeed() != seed_) {
        return false;
    }

    std::vector<PendingCandidate> candidates;
    if (n > cursor.remaining() / kEngineCandidateBytes || !readRecords(cursor, n, candidates, readCandidate)) {
        return false;
    }
    std::vector<FireRecord> fires;
    if (!readVector(cursor, fires, kFireRecordBytes, readFireRecord)) {
        return false;
    }
    WindowCounters counters;
    if (!readWord(cursor, counters.windowCount) || !readWord(cursor, counters.eventCount) ||
        !readWord(cursor, counters.processedCount) || !readWord(cursor, counters.evaluatedCount) ||
        !readWord(cursor, counters.acceptedCount)) {
        return false;
    }

    std::span<const std::uint8_t> graphBytes;
    // Loading into a copy keeps graph_ intact if this section or a later one is refused.
    SynapseGraph graph = graph_;
    if (!readSized(cursor, graphBytes) || !graph.loadCheckpoint(BlobCursor(graphBytes))) {
        return false;
    }
    std::vector<Kernel::Firing> firings;
    if (!readVector(cursor, firings, kEngineFiringBytes, readFiring) || firings.size() != firings_.size()) {
        return false;
    }

    std::uint8_t heterogeneous = 0;
    std::vector<JorvEvent> observerEvents;
    std::uint64_t observerCursor = 0;
    // A cursor equal to the event count is valid and means that every sample has been reported.
    if (!readByte(cursor, heterogeneous) ||
        !readVector(cursor, observerEvents, kEventRecordBytes, readEventRecord) ||
        !readWord(cursor, observerCursor) || observerCursor > observerEvents.size()) {
        return false;
    }

    std::uint64_t storeLength = 0;
    // The last step that can fail, because it changes the store in place. BucketEventStore checks
    // all its records before clearing its contents.
    if (!readWord(cursor, storeLength) || storeLength != cursor.remaining() ||
        !store_->loadCheckpoint(cursor)) {
        return false;
    }

    graph_ = std::move(graph);
    firings_ = std::move(firings);
    if (!firings_.empty()) {
        defaultFiring_ = firings_.front();
    }
    // The neuron parameters are not in the blob, and a blob of another engine with as many neurons is
    // accepted: recomputing keeps such a network from running resident with the first neuron's
    // parameters, while a consistent blob keeps its byte.
    heterogeneous_ = heterogeneous != 0 || parametersDiffer(neurons_, firings_);
    // Derived from the parameters and not stored, so it has to follow the assignment of firings_.
    sharedParameters_ = parametersShared(neurons_, firings_);
    states_ = std::move(states);
    random_ = std::move(random);
    // Runs after random_ is replaced, so that it works on the restored streams.
    indexSpontaneousStreams();
    candidates_ = std::move(candidates);
    // BucketEventStore saves its candidates among the ordinary events and loads them back as such.
    // Returning them to their per-target slots takes the handles in candidates_, so both must be
    // restored first.
    adoptStoredCandidates();
    fireLog_ = std::move(fires);
    fireLogSorted_ = true;
    // The blob lists fires in fireLog() order, so the whole restored log counts as sorted.
    fireLogSortedPrefix_ = fireLog_.size();
    counters_ = counters;
    observerEvents_ = std::move(observerEvents);
    observerCursor_ = observerCursor;
    return true;
}

}  // namespace Trelvik::Core::Jorv
