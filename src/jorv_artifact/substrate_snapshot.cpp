/*
 * Serialises an artifact runtime into one byte string and restores it from such bytes. The writer
 * appends a magic, the sized runtime checkpoint, the availability controllers, the temporal banks
 * and the optional lineage; the reader must consume them in that order, since only lengths and
 * counts separate the parts. A restore first parses into a StagedSnapshot checked against the live
 * engine, then loads the runtime checkpoint, then the bank ledgers, with rollback if these refuse,
 * and moves in controllers and lineage last. Bytes without the magic are tried as a bare runtime
 * checkpoint. The writer can also leave out the graph and fire log, to be inserted later.
 */
#include "jorv_artifact/substrate_snapshot.hpp"

#include <bit>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>

#include "jorv/base/blob_writer.hpp"
#include "jorv/base/jorv_errors.hpp"
#include "jorv_artifact/substrate_snapshot_format.hpp"
#include "orchestration/encoding/byte_append.hpp"
#include "orchestration/encoding/byte_cursor.hpp"

namespace Trelvik::Core::Orchestration {
namespace {

namespace Format = SubstrateSnapshotFormat;
using Bytes = std::vector<std::uint8_t>;

// Stores the bit pattern rather than a converted number, so a restored double equals the saved one
// bit for bit.
void appendF64(Bytes& out, double value) {
    appendLe64(out, std::bit_cast<std::uint64_t>(value));
}

void appendText(Bytes& out, const std::string& text) {
    appendLe64(out, text.size());
    out.insert(out.end(), text.begin(), text.end());
}

// The pending time follows its flag byte only when that flag is 1, so records vary in length and
// stageController has to read the fields in exactly this order.
void appendController(Bytes& out, const AvailabilityController& controller) {
    appendText(out, controller.name);
    appendText(out, controller.route);
    appendU8(out, controller.open ? 1 : 0);
    appendU8(out, controller.pendingSince ? 1 : 0);
    if (controller.pendingSince) {
        appendLe64(out, static_cast<std::uint64_t>(*controller.pendingSince));
    }
    appendLe64(out, static_cast<std::uint64_t>(controller.lastSwitch));
    appendLe64(out, static_cast<std::uint64_t>(controller.lastSample));
    appendLe64(out, controller.transitions.size());
    // Each transition takes 8 + 8 + 1 = 17 bytes. Format::kTransitionBytes has to agree with this,
    // because the reader bounds the transition count by it.
    for (const AvailabilityTransition& transition : controller.transitions) {
        appendLe64(out, static_cast<std::uint64_t>(transition.time));
        appendF64(out, transition.measurement);
        appendU8(out, transition.open ? 1 : 0);
    }
}

void appendBank(Bytes& out, const std::string& name, const Jorv::RoutePrecisionSnapshot& precision,
                const Jorv::ConfidenceSnapshot& confidence) {
    appendText(out, name);
    // This one count serves both errors and precisions, so the two vectors must have the same
    // length; a difference would shift every field read after them.
    appendLe64(out, precision.errors.size());
    for (const double error : precision.errors) {
        appendF64(out, error);
    }
    for (const double value : precision.precisions) {
        appendF64(out, value);
    }
    appendU8(out, precision.flag);
    appendLe64(out, precision.ledger.size());
    for (const Jorv::RoutePrecisionLedgerRow& row : precision.ledger) {
        appendLe64(out, row.group);
        appendLe64(out, row.word);
        // No count is written for the row's values. The reader fills as many as its own row type
        // holds, so a change to that number changes the format and the record size in Format.
        for (const double value : row.values) {
            appendF64(out, value);
        }
    }
    appendF64(out, confidence.runningValue);
    appendF64(out, confidence.confidence);
    appendU8(out, confidence.flag);
    appendLe64(out, confidence.ledger.size());
    for (const Jorv::ConfidenceLedgerRow& row : confidence.ledger) {
        appendLe64(out, row.word);
        for (const double value : row.values) {
            appendF64(out, value);
        }
    }
}

// The snapshot's fields, read with the bounds of what the bytes can hold.
class SnapshotCursor {
public:
    explicit SnapshotCursor(std::span<const std::uint8_t> bytes) : cursor_(bytes) {}

    ByteCursor& bytes() { return cursor_; }
    bool atEnd() const { return cursor_.atEnd(); }

    bool u64(std::uint64_t& out) { return cursor_.readLe64(out); }
    bool i64(std::int64_t& out) {
        std::uint64_t bits = 0;
        if (!cursor_.readLe64(bits)) {
            return false;
        }
        // Reverses the writer's cast: a time of -1 is stored as eight 0xFF bytes and comes back as
        // -1.
        out = static_cast<std::int64_t>(bits);
        return true;
    }
    bool f64(double& out) {
        std::uint64_t bits = 0;
        if (!cursor_.readLe64(bits)) {
            return false;
        }
        out = std::bit_cast<double>(bits);
        return true;
    }
    // Hands back the raw byte, so a caller can refuse values other than 0 and 1 as stageLineage
    // does; the bool overload takes any nonzero byte as true.
    bool flag(std::uint8_t& out) { return cursor_.readU8(out); }
    bool flag(bool& out) {
        std::uint8_t byte = 0;
        if (!cursor_.readU8(byte)) {
            return false;
        }
        out = byte != 0;
        return true;
    }
    bool text(std::string& out) {
        std::uint64_t size = 0;
        std::span<const std::uint8_t> view;
        // The length is compared with the remaining bytes before it is used, so a damaged length
        // ends in false and not in a huge allocation.
        if (!u64(size) || size > cursor_.remaining() || !cursor_.readBytes(size, view)) {
            return false;
        }
        out.assign(view.begin(), view.end());
        return true;
    }
    // A count of records of `recordBytes` each that the remaining bytes can hold.
    bool count(std::size_t recordBytes, std::uint64_t& out) {
        // Dividing the remaining bytes avoids the overflow that multiplying an arbitrary count
        // could cause. With 40 bytes left and 17-byte records, 40 / 17 is 2, so a count of 2
        // passes and 3 is refused. Callers resize their vectors by the result.
        return u64(out) && out <= cursor_.remaining() / recordBytes;
    }
    bool f64s(std::uint64_t n, std::vector<double>& out) {
        // Nothing bounds n here, so the caller must have checked it; stageBanks compares it with
        // the bank's entry count first.
        out.resize(n);
        for (double& value : out) {
            if (!f64(value)) {
                return false;
            }
        }
        return true;
    }

private:
    ByteCursor cursor_;
};

// Holds the parsed parts until all of them have passed. The runtime member is a view into the
// caller's bytes, which must outlive this object. The vectors follow the order of the engine's
// controllers and banks, and lineage stays empty when the snapshot carries none.
struct StagedSnapshot {
    std::span<const std::uint8_t> runtime;
    std::vector<AvailabilityController> controllers;
    std::vector<Jorv::RoutePrecisionSnapshot> precision;
    std::vector<Jorv::ConfidenceSnapshot> confidence;
    std::optional<Jorv::CausalLineageObserver> lineage;
};

// Expects a copy of the live controller. Name and route are compared and not loaded, so renamed or
// reordered controllers are refused; the other fields read here overwrite the copy.
bool stageController(SnapshotCursor& in, AvailabilityController& controller) {
    std::string name;
    std::string route;
    if (!in.text(name) || !in.text(route) || name != controller.name || route != controller.route) {
        return false;
    }
    bool pending = false;
    if (!in.flag(controller.open) || !in.flag(pending)) {
        return false;
    }
    // The copy may carry a pending time from the live controller, which would survive if the
    // snapshot has none.
    controller.pendingSince.reset();
    if (pending) {
        std::int64_t since = 0;
        if (!in.i64(since)) {
            return false;
        }
        controller.pendingSince = since;
    }
    std::uint64_t transitions = 0;
    if (!in.i64(controller.lastSwitch) || !in.i64(controller.lastSample) ||
        !in.count(Format::kTransitionBytes, transitions)) {
        return false;
    }
    controller.transitions.resize(transitions);
    for (AvailabilityTransition& transition : controller.transitions) {
        if (!in.i64(transition.time) || !in.f64(transition.measurement) || !in.flag(transition.open)) {
            return false;
        }
    }
    return true;
}

bool stageControllers(SnapshotCursor& in, const JorvArtifactRuntime& runtime, StagedSnapshot& staged) {
    std::uint64_t count = 0;
    if (!in.u64(count) || count != runtime.availability.size()) {
        return false;
    }
    // Starting from copies keeps the engine's own value for whatever the snapshot does not carry,
    // and a failure halfway spoils only the copies.
    staged.controllers = runtime.availability;
    for (AvailabilityController& controller : staged.controllers) {
        if (!stageController(in, controller)) {
            return false;
        }
    }
    return true;
}

bool stagePrecision(SnapshotCursor& in, std::uint64_t groups, Jorv::RoutePrecisionSnapshot& ledger) {
    std::uint64_t rows = 0;
    if (!in.f64s(groups, ledger.errors) || !in.f64s(groups, ledger.precisions) || !in.flag(ledger.flag) ||
        !in.count(Format::kRoutePrecisionRowBytes, rows)) {
        return false;
    }
    ledger.ledger.resize(rows);
    for (Jorv::RoutePrecisionLedgerRow& row : ledger.ledger) {
        if (!in.u64(row.group) || !in.u64(row.word)) {
            return false;
        }
        for (double& value : row.values) {
            if (!in.f64(value)) {
                return false;
            }
        }
    }
    return true;
}

bool stageConfidence(SnapshotCursor& in, Jorv::ConfidenceSnapshot& ledger) {
    std::uint64_t rows = 0;
    if (!in.f64(ledger.runningValue) || !in.f64(ledger.confidence) || !in.flag(ledger.flag) ||
        !in.count(Format::kConfidenceRowBytes, rows)) {
        return false;
    }
    ledger.ledger.resize(rows);
    for (Jorv::ConfidenceLedgerRow& row : ledger.ledger) {
        if (!in.u64(row.word)) {
            return false;
        }
        for (double& value : row.values) {
            if (!in.f64(value)) {
                return false;
            }
        }
    }
    return true;
}

bool precisionLedgerValid(const Jorv::RoutePrecisionSnapshot& ledger,
                          const Jorv::RoutePrecisionParameters& bank) {
    for (const double error : ledger.errors) {
        // Finiteness needs its own test because a NaN compares false with 0.0 and would pass the
        // sign check.
        if (!std::isfinite(error) || error < 0.0) {
            return false;
        }
    }
    for (const double precision : ledger.precisions) {
        if (!bank.precision.holds(precision)) {
            return false;
        }
    }
    for (const Jorv::RoutePrecisionLedgerRow& row : ledger.ledger) {
        // A row's group must index the errors: with 4 errors, group 3 passes and group 4 is
        // refused.
        if (row.group >= ledger.errors.size() || !Jorv::allFinite(row.values)) {
            return false;
        }
    }
    return true;
}

// The running value need only be finite, while the confidence must also lie in the range of the
// live bank's parameters.
bool confidenceLedgerValid(const Jorv::ConfidenceSnapshot& ledger, const Jorv::ConfidenceParameters& bank) {
    if (!std::isfinite(ledger.runningValue) || !bank.confidence.holds(ledger.confidence)) {
        return false;
    }
    for (const Jorv::ConfidenceLedgerRow& row : ledger.ledger) {
        if (!Jorv::allFinite(row.values)) {
            return false;
        }
    }
    return true;
}

bool stageBanks(SnapshotCursor& in, const JorvArtifactRuntime& runtime, StagedSnapshot& staged) {
    std::uint64_t count = 0;
    if (!in.u64(count) || count != runtime.temporalBanks.size()) {
        return false;
    }
    staged.precision.resize(count);
    staged.confidence.resize(count);
    // One index addresses temporalBanks, routePrecision and confidence alike, so these must stay
    // parallel. The name check refuses a snapshot whose banks come in another order.
    for (std::size_t i = 0; i < count; ++i) {
        const TemporalBank& bank = runtime.temporalBanks[i];
        std::string name;
        std::uint64_t groups = 0;
        if (!in.text(name) || name != bank.name || !in.u64(groups) || groups != bank.entries.size() ||
            !stagePrecision(in, groups, staged.precision[i]) || !stageConfidence(in, staged.confidence[i])) {
            return false;
        }
        // The values are judged by the live bank's parameters, so a well-formed snapshot from a
        // bank with other bounds can still be refused, before the engine is touched.
        if (!precisionLedgerValid(staged.precision[i], runtime.routePrecision[i]->parameters()) ||
            !confidenceLedgerValid(staged.confidence[i], runtime.confidence[i]->parameters())) {
            return false;
        }
    }
    return true;
}

bool stageLineage(SnapshotCursor& in, const JorvArtifactRuntime& runtime, StagedSnapshot& staged) {
    std::uint8_t present = 0;
    // Presence must match the engine in both directions, and since the raw byte is compared, a
    // value such as 2 is refused too.
    if (!in.flag(present) || present != (runtime.lineage ? 1 : 0)) {
        return false;
    }
    if (present == 0) {
        return true;
    }
    std::uint64_t size = 0;
    std::span<const std::uint8_t> blob;
    if (!in.u64(size) || size > in.bytes().remaining() || !in.bytes().readBytes(size, blob)) {
        return false;
    }
    // The blob is loaded into a new observer of the live one's capacity, so a refused blob leaves
    // the live lineage untouched.
    staged.lineage.emplace(runtime.lineage->capacity());
    return staged.lineage->loadCheckpoint(blob);
}

// Everything but the runtime checkpoint, which is only kept aside; nothing of the engine changes.
bool stageSnapshot(std::span<const std::uint8_t> bytes, const JorvArtifactRuntime& runtime,
                   StagedSnapshot& staged) {
    SnapshotCursor in(bytes);
    std::uint64_t runtimeBytes = 0;
    if (!in.bytes().readExpected(Format::kMagic) || !in.u64(runtimeBytes) ||
        runtimeBytes > in.bytes().remaining() || !in.bytes().readBytes(runtimeBytes, staged.runtime) ||
        !stageControllers(in, runtime, staged)) {
        return false;
    }
    // A snapshot may end after the controllers, but only an engine without temporal banks accepts
    // it, since the state of its banks would be missing.
    if (in.atEnd()) {
        return runtime.temporalBanks.empty();
    }
    if (!stageBanks(in, runtime, staged)) {
        return false;
    }
    // It may also end after the banks. The staged lineage is then empty, and the restore clears
    // the live one.
    if (in.atEnd()) {
        return true;
    }
    // Bytes left over after the lineage make the whole snapshot invalid.
    return stageLineage(in, runtime, staged) && in.atEnd();
}

// What a checkpoint must agree on with the engine beyond the definition fingerprint, which leaves out
// edge delays and learning kinds.
using SynapseKey = std::tuple<std::uint64_t, std::uint64_t, std::int64_t, std::uint32_t>;

// Lists the edges in id order, so the comparison also notices the same synapses under different
// ids. An edge whose delay is 3 in one list and 5 in the other makes them unequal.
std::vector<SynapseKey> synapseKeys(const Jorv::JorvRuntime& runtime) {
    const Jorv::SynapseGraph& graph = runtime.engine().graph();
    std::vector<SynapseKey> keys;
    keys.reserve(graph.synapseCount());
    for (Jorv::EdgeId edge = 0; edge < graph.synapseCount(); ++edge) {
        const Jorv::Synapse& synapse = graph.synapse(edge);
        keys.emplace_back(synapse.source, synapse.target, synapse.delay, synapse.learningKind);
    }
    return keys;
}

// A refusal here leaves no known state to return to, so it throws instead of reporting false like
// an ordinary refused snapshot.
void rollBack(Jorv::JorvRuntime& runtime, std::span<const std::uint8_t> saved) {
    if (!runtime.loadCheckpoint(saved)) {
        throw std::logic_error("JORV runtime refused its own checkpoint");
    }
}

// Loads the runtime checkpoint; a checkpoint whose synapse list differs from the engine's is undone
// and refused. `saved` receives the runtime as it was, for a later rollback.
bool loadRuntime(Jorv::JorvRuntime& runtime, std::span<const std::uint8_t> bytes, Bytes& saved) {
    // Both the keys and the saved checkpoint have to be taken before the load, which replaces the
    // state they describe.
    const std::vector<SynapseKey> before = synapseKeys(runtime);
    saved = runtime.saveCheckpoint();
    if (!runtime.loadCheckpoint(bytes)) {
        return false;
    }
    // The keys can be compared only after loading, because they are read from the runtime's graph
    // and not from the bytes.
    if (synapseKeys(runtime) != before) {
        rollBack(runtime, saved);
        return false;
    }
    return true;
}

// A bare checkpoint has no state for controllers or banks, so an engine with either refuses it
// before anything is loaded.
bool restoreBare(JorvArtifactRuntime& runtime, std::span<const std::uint8_t> bytes) {
    if (!runtime.availability.empty() || !runtime.temporalBanks.empty()) {
        return false;
    }
    Bytes saved;
    if (!loadRuntime(*runtime.runtime, bytes, saved)) {
        return false;
    }
    // The bare bytes hold no lineage, and what the observer has gathered belongs to the state just
    // replaced.
    if (runtime.lineage) {
        runtime.lineage->clear();
    }
    return true;
}

// The ledgers were checked while staging; a restore that still refuses undoes the banks restored
// before it and the runtime.
bool applyLedgers(JorvArtifactRuntime& runtime, StagedSnapshot& staged, std::span<const std::uint8_t> saved) {
    std::vector<Jorv::RoutePrecisionSnapshot> oldPrecision;
    std::vector<Jorv::ConfidenceSnapshot> oldConfidence;
    // The old ledgers of all banks are taken before the first restore, so the handler can put back
    // whichever were replaced.
    for (std::size_t i = 0; i < runtime.temporalBanks.size(); ++i) {
        oldPrecision.push_back(runtime.routePrecision[i]->snapshot());
        oldConfidence.push_back(runtime.confidence[i]->snapshot());
    }
    std::size_t restored = 0;
    try {
        for (; restored < staged.precision.size(); ++restored) {
            runtime.routePrecision[restored]->restore(std::move(staged.precision[restored]));
            runtime.confidence[restored]->restore(std::move(staged.confidence[restored]));
        }
        return true;
    } catch (const Jorv::InvalidPrediction&) {
        // The bank at index restored is included because its precision may have been replaced
        // before its confidence refused. If the confidence of bank 1 of 3 refuses, banks 0 and 1
        // are put back and bank 2 was never touched.
        for (std::size_t i = 0; i <= restored && i < oldPrecision.size(); ++i) {
            runtime.routePrecision[i]->restore(oldPrecision[i]);
            runtime.confidence[i]->restore(oldConfidence[i]);
        }
        rollBack(*runtime.runtime, saved);
        return false;
    }
}

// Puts what `write` appends, `length` bytes, into `bytes` at `offset`.
template <typename Write>
void insertAt(Bytes& bytes, std::size_t offset, std::size_t length, Write write) {
    Bytes whole;
    // Reserving the final size lets the result grow without reallocating. With 10 bytes, offset 4
    // and length 3, the result is 4 old bytes, 3 new ones and the other 6 old ones. The offset
    // must not exceed the size, and whatever lay behind it moves by the length.
    whole.reserve(bytes.size() + length);
    whole.assign(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(offset));
    write(whole);
    whole.insert(whole.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset), bytes.end());
    bytes = std::move(whole);
}

}  // namespace

std::vector<std::uint8_t> writeSubstrateSnapshot(JorvArtifactRuntime& runtime) {
    Bytes out;
    writeSubstrateSnapshot(runtime, out);
    return out;
}

void writeSubstrateSnapshot(JorvArtifactRuntime& runtime, std::vector<std::uint8_t>& out,
                            Jorv::LentGraphBlob* lent, Jorv::LentFireLog* lentFires) {
    // Replaces whatever out held, so a caller can pass a used buffer and have its storage reused.
    out.assign(Format::kMagic.begin(), Format::kMagic.end());
    // The lent graph and fire bytes count towards the length in front, although they are not yet
    // in out. With 100 bytes written and 40 lent, the length is 140, which becomes true once the
    // 40 are inserted; until then the snapshot cannot be read. Both lent sizes are computed before
    // the checkpoint is appended.
    Jorv::appendSizedInPlace(
        out,
        [&runtime, lent, lentFires](Bytes& bytes) {
            runtime.runtime->appendCheckpoint(bytes, lent, lentFires);
        },
        (lent != nullptr ? runtime.runtime->engine().graph().checkpointBytes() : 0) +
            (lentFires != nullptr ? lentFires->bytes() : 0));
    appendLe64(out, runtime.availability.size());
    for (const AvailabilityController& controller : runtime.availability) {
        appendController(out, controller);
    }
    appendLe64(out, runtime.temporalBanks.size());
    for (std::size_t i = 0; i < runtime.temporalBanks.size(); ++i) {
        appendBank(out, runtime.temporalBanks[i].name, runtime.routePrecision[i]->snapshot(),
                   runtime.confidence[i]->snapshot());
    }
    // The flag is written even without lineage, so a snapshot written here does not depend on the
    // reader's early-end cases.
    appendU8(out, runtime.lineage ? 1 : 0);
    if (runtime.lineage) {
        // Saved into its own buffer first, because its length has to precede it.
        const Bytes lineage = runtime.lineage->saveCheckpoint();
        appendLe64(out, lineage.size());
        appendBytes(out, lineage);
    }
}

void insertLentGraph(const JorvArtifactRuntime& runtime, std::vector<std::uint8_t>& bytes,
                     const Jorv::LentGraphBlob& lent) {
    const Jorv::SynapseGraph& graph = runtime.runtime->engine().graph();
    // The blob is produced from the graph as it is now, so the graph must still be the one that
    // was lent. The revision reveals a change, and the size must equal the one recorded, since the
    // snapshot's length already counts it.
    if (graph.revision() != lent.revision || lent.offset > bytes.size() || graph.checkpointBytes() != lent.bytes) {
        throw std::logic_error("JORV synapse graph changed under a snapshot that lends it");
    }
    insertAt(bytes, lent.offset, lent.bytes, [&graph](Bytes& whole) { graph.appendCheckpoint(whole); });
}

void insertLentFires(const JorvArtifactRuntime& runtime, std::vector<std::uint8_t>& bytes,
                     const Jorv::LentFireLog& lent) {
    // Only the offset is checked here; which records are copied, and how many bytes are reserved
    // for them, comes from lent.
    if (lent.offset > bytes.size()) {
        throw std::logic_error("JORV fire log changed under a snapshot that lends it");
    }
    insertAt(bytes, lent.offset, lent.bytes(),
             [&runtime, &lent](Bytes& whole) { runtime.runtime->engine().appendLentFires(whole, lent); });
}

bool readSubstrateSnapshot(JorvArtifactRuntime& runtime, std::span<const std::uint8_t> bytes) {
    // The counts are rebuilt from the restored fire log at the next read.
    runtime.spikeCounts.reset();
    // The probe uses a cursor of its own, so stageSnapshot starts again at the first byte and
    // reads the magic itself.
    if (!ByteCursor(bytes).readExpected(Format::kMagic)) {
        return restoreBare(runtime, bytes);
    }
    StagedSnapshot staged;
    if (!stageSnapshot(bytes, runtime, staged)) {
        return false;
    }
    Bytes saved;
    // The order matters: loadRuntime fills saved, which applyLedgers needs to roll the runtime
    // back when a ledger refuses.
    if (!loadRuntime(*runtime.runtime, staged.runtime, saved) || !applyLedgers(runtime, staged, saved)) {
        return false;
    }
    // Controllers and lineage were fully checked while staging and are replaced only after the
    // last step that can refuse, so they need no rollback.
    runtime.availability = std::move(staged.controllers);
    if (runtime.lineage) {
        if (staged.lineage) {
            *runtime.lineage = std::move(*staged.lineage);
        } else {
            // Without a saved lineage the observer starts empty; its old contents would describe a
            // run other than the restored one.
            runtime.lineage->clear();
        }
    }
    return true;
}

}  // namespace Trelvik::Core::Orchestration
