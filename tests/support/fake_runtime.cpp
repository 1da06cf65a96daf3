/*
 * Runs a fake engine runtime whose whole behaviour follows from a few counters, so tests can
 * predict every output. Advancing and writing inputs change the clock, the write count, the
 * running sum and the last inputs, and reading outputs only computes from them. Snapshot writes
 * that state as one flat byte string, and restore reads it back through a bounds-checked reader in
 * exactly the same field order, so the two must change together. Fault switches are consulted
 * before any of that state changes, and they are not part of a snapshot.
 */
#include "support/fake_runtime.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "orchestration/encoding/byte_append.hpp"

namespace Trelvik::Core::Orchestration::Testing {
namespace {

// The explicit length keeps the terminating zero out of the magic.
constexpr std::string_view kFakeSnapshotMagic{"FAKERUN1", 8};

// Reads the fake's snapshot front to back; any shortfall raises.
class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    std::span<const std::uint8_t> take(std::size_t count) {
        // Subtracting from the size cannot wrap because offset_ never passes the end, whereas
        // offset_ + count could overflow for a huge length read from the bytes.
        if (count > bytes_.size() - offset_) {
            reject();
        }
        const auto taken = bytes_.subspan(offset_, count);
        offset_ += count;
        return taken;
    }

    // Assembles eight bytes lowest first, whatever the host's byte order: 01 02 followed by six
    // zeros gives 1 + 2 * 256 = 513.
    std::uint64_t u64() {
        const auto bytes = take(8);
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < 8; ++i) {
            value |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
        }
        return value;
    }

    // Floats are stored as their bit pattern in a full eight-byte slot, so the round trip is
    // exact; the upper four bytes are dropped here.
    float f32() { return std::bit_cast<float>(static_cast<std::uint32_t>(u64())); }

    bool atEnd() const { return offset_ == bytes_.size(); }

    [[noreturn]] static void reject() { throw std::invalid_argument("fake runtime snapshot rejected"); }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t offset_ = 0;
};

void appendText(std::vector<std::uint8_t>& out, const std::string& text) {
    appendLe64(out, text.size());
    for (const char c : text) {
        out.push_back(static_cast<std::uint8_t>(c));
    }
}

void appendFloat(std::vector<std::uint8_t>& out, float value) {
    appendLe64(out, std::bit_cast<std::uint32_t>(value));
}

}  // namespace

FakeRuntime::FakeRuntime(std::size_t ballastBytes) : ballast_(ballastBytes, 0) {}

void FakeRuntime::advance(std::int64_t runtimeTime) {
    // Both checks come before any change, so a failed advance leaves the clock and ballast as they
    // were. Advancing to the current time is allowed and still counts.
    if (runtimeTime < clock_.modelTime) {
        throw std::invalid_argument("fake runtime cannot advance backwards");
    }
    if (faults_.failAdvanceAt == runtimeTime) {
        throw std::runtime_error("fake runtime advance failed");
    }
    clock_.modelTime = runtimeTime;
    // Incremented before it picks the ballast byte: with 4 bytes, successive advances from zero
    // touch indices 1, 2, 3, 0.
    ++clock_.advanceCount;
    if (!ballast_.empty()) {
        // Touch the opaque state so that consecutive snapshots differ.
        ballast_[clock_.advanceCount % ballast_.size()] ^= 0x5A;
    }
}

void FakeRuntime::writeInput(const std::string& input, std::span<const float> values,
                             std::int64_t runtimeTime) {
    LastInput& last = lastInputs_[input];
    // Replaces the previous values of this input, while the sum below keeps accumulating over all
    // inputs and writes.
    last.values.assign(values.begin(), values.end());
    last.runtimeTime = runtimeTime;
    for (const float value : values) {
        inputSum_ += value;
    }
    ++writes_;
}

void FakeRuntime::readOutput(const std::string& output, std::span<float> values) {
    // An empty failOutput means the fault is off. Otherwise the name has no influence on the
    // values: at clock time 3 with input sum 1.5, a span of two reads 4.5 and 5.5.
    if (!faults_.failOutput.empty() && output == faults_.failOutput) {
        throw std::runtime_error("fake runtime output failed");
    }
    for (std::size_t i = 0; i < values.size(); ++i) {
        values[i] = static_cast<float>(clock_.modelTime) + inputSum_ + static_cast<float>(i);
    }
}

std::vector<std::uint8_t> FakeRuntime::snapshot() const {
    std::vector<std::uint8_t> out;
    // Without inputs the fixed fields take 56 bytes, so the reserve covers them and the ballast;
    // recorded inputs may make the vector grow.
    out.reserve(64 + ballast_.size());
    for (const char c : kFakeSnapshotMagic) {
        out.push_back(static_cast<std::uint8_t>(c));
    }
    appendLe64(out, static_cast<std::uint64_t>(clock_.modelTime));
    appendLe64(out, clock_.advanceCount);
    appendLe64(out, writes_);
    appendFloat(out, inputSum_);
    appendLe64(out, lastInputs_.size());
    // The map iterates in name order, so equal states give identical bytes regardless of the order
    // of writes.
    for (const auto& [name, last] : lastInputs_) {
        appendText(out, name);
        appendLe64(out, static_cast<std::uint64_t>(last.runtimeTime));
        appendLe64(out, last.values.size());
        for (const float value : last.values) {
            appendFloat(out, value);
        }
    }
    appendLe64(out, ballast_.size());
    appendBytes(out, ballast_);
    return out;
}

void FakeRuntime::restore(std::span<const std::uint8_t> bytes) {
    // Recorded first, so restores that fail are listed too.
    restoreSizes_.push_back(bytes.size());
    if (faults_.failRestores > 0) {
        --faults_.failRestores;
        throw std::invalid_argument("fake runtime restore failed");
    }
    Reader reader(bytes);
    const auto magic = reader.take(kFakeSnapshotMagic.size());
    if (!std::equal(magic.begin(), magic.end(), kFakeSnapshotMagic.begin())) {
        Reader::reject();
    }
    // Everything is parsed into locals, and the members are assigned only after the last check, so
    // rejected bytes leave the runtime unchanged.
    Runtime::RuntimeClock clock;
    clock.modelTime = static_cast<std::int64_t>(reader.u64());
    clock.advanceCount = reader.u64();
    const std::uint64_t writes = reader.u64();
    const float inputSum = reader.f32();
    std::map<std::string, LastInput> lastInputs;
    for (std::uint64_t remaining = reader.u64(); remaining > 0; --remaining) {
        const auto name = reader.take(reader.u64());
        LastInput last;
        last.runtimeTime = static_cast<std::int64_t>(reader.u64());
        const std::uint64_t count = reader.u64();
        // Values are appended one at a time without reserving count, so an absurd count runs out
        // of bytes and is rejected instead of causing a huge allocation.
        for (std::uint64_t i = 0; i < count; ++i) {
            last.values.push_back(reader.f32());
        }
        lastInputs.emplace(std::string(name.begin(), name.end()), std::move(last));
    }
    const auto ballast = reader.take(reader.u64());
    // Trailing bytes are rejected as well.
    if (!reader.atEnd()) {
        Reader::reject();
    }
    clock_ = clock;
    writes_ = writes;
    inputSum_ = inputSum;
    lastInputs_ = std::move(lastInputs);
    // The ballast takes the snapshot's size, which may differ from the one given at construction.
    ballast_.assign(ballast.begin(), ballast.end());
}

std::unique_ptr<Runtime::RuntimeCheckpoint> FakeRuntime::checkpoint() {
    if (faults_.emptyCheckpoint) {
        return nullptr;
    }
    return IRuntime::checkpoint();
}

std::map<std::string, ProbeEvidence> fakeRuntimeEvidence() {
    return {{"execute", ProbeEvidence{kProbeRuntimeVerified, "fake-runtime", 1, "fake-runtime-v1"}}};
}

std::shared_ptr<RuntimeEngineFactory> makeFakeRuntimeFactory(EngineKind kind,
                                                             std::map<Id<EngineTag>, RuntimeMapping> mappings,
                                                             std::size_t ballastBytes,
                                                             std::string replayIdentity) {
    // The maker captures the size by value because it outlives this call, and it builds a separate
    // runtime each time, so engines share no state.
    return std::make_shared<RuntimeEngineFactory>(
        kind, "fake-runtime-v1", std::move(mappings),
        [ballastBytes](const EngineSpec&) { return std::make_unique<FakeRuntime>(ballastBytes); },
        fakeRuntimeEvidence(), std::move(replayIdentity));
}

}  // namespace Trelvik::Core::Orchestration::Testing
