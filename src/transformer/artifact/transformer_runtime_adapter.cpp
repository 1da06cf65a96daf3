/*
 * Drives one transformer session as a runtime with named inputs and outputs. A write of token ids
 * steps the session and keeps the last token's logits and the mean of the tokens' embeddings; a
 * write of an embedding computes logits alone and leaves the session where it is. Reads copy out
 * of those two buffers. State is saved either as a full byte snapshot or as a cheap checkpoint
 * holding a position to rewind to. A lineage pointer shared with the cheap checkpoints tells
 * whether the session can still be rewound to them, so whatever replaces or rewinds the session
 * has to renew it.
 */
#include "transformer/artifact/transformer_runtime_adapter.hpp"

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "orchestration/encoding/byte_append.hpp"
#include "orchestration/encoding/little_endian.hpp"
#include "orchestration/encoding/stable_hash.hpp"
#include "transformer/artifact_limits.hpp"
#include "transformer/kv_cache_step.hpp"
#include "transformer/artifact/runtime_snapshot_format.hpp"
#include "transformer/transformer_session_file.hpp"

namespace Trelvik::Core::Quelna {

using Orchestration::appendLe64;
using Orchestration::loadLe64;

// What an item can change, taken before it runs: the scalars and buffers by value, the session by its
// position, to which an abort rewinds it in place.
class TransformerRuntimeAdapter::PositionCheckpoint final : public Runtime::RuntimeCheckpoint {
public:
    // Moved on to the adapter's new lineage when restored, so the same checkpoint can be restored again.
    mutable std::shared_ptr<const char> lineage;
    // The token count to rewind to; the session's own tokens and cache rows are not copied here.
    std::uint64_t position = 0;
    // Saved and restored as a pair with draws through one setRandomState call.
    std::uint64_t randomState = 0;
    std::uint64_t draws = 0;
    std::vector<std::uint8_t> tokenizerState;
    std::vector<float> logits;
    std::vector<float> embedding;
};

namespace {

constexpr const char* kAdvanceRefused = "transformer cannot advance token time without an explicit token batch";
constexpr const char* kSnapshotMismatch = "transformer runtime snapshot shape/config mismatch";
constexpr const char* kOutputRefused = "unknown transformer region or output width mismatch";

[[noreturn]] void fail(const char* message) {
    throw std::invalid_argument(message);
}

// Writes each float as its little-endian bit pattern, so a value comes back from readFloats bit
// for bit. The vector is resized once and filled by offset.
void appendFloats(std::vector<std::uint8_t>& out, const std::vector<float>& values) {
    const std::size_t at = out.size();
    out.resize(at + values.size() * sizeof(float));
    for (std::size_t i = 0; i < values.size(); ++i) {
        std::uint32_t bits = 0;
        std::memcpy(&bits, &values[i], sizeof bits);
        Orchestration::storeLe32(out.data() + at + i * sizeof(float), bits);
    }
}

// Does not check the length: bytes must hold at least count * 4 bytes, which restore establishes
// before it calls this.
std::vector<float> readFloats(std::span<const std::uint8_t> bytes, std::uint64_t count) {
    std::vector<float> values(count);
    for (std::size_t i = 0; i < values.size(); ++i) {
        const std::uint32_t bits = Orchestration::loadLe32(bytes.data() + i * sizeof(float));
        std::memcpy(&values[i], &bits, sizeof bits);
    }
    return values;
}

// The ids of a "tokens" write, each a finite, non-negative integer below the vocabulary.
// The forward pass keeps binary64 finite; a value beyond float32's range becomes infinite only here,
// where it narrows to the port's float32, and an engine never publishes one.
void requireFinite(const std::vector<float>& values) {
    for (const float value : values) {
        if (!std::isfinite(value)) {
            fail("transformer adapter produced NaN/Inf");
        }
    }
}

std::vector<std::uint32_t> tokenIds(std::span<const float> values, std::uint32_t vocabulary) {
    const float limit = static_cast<float>(vocabulary);
    std::vector<std::uint32_t> ids;
    ids.reserve(values.size());
    for (const float value : values) {
        // With a vocabulary of 100, 99.0 passes while 100.0, 3.5 and -1.0 are refused. The range
        // tests come before the cast below because converting an out-of-range float to an integer
        // is undefined.
        if (!std::isfinite(value) || value < 0.0F || std::floor(value) != value || value >= limit) {
            fail("token id is not an integer in vocabulary");
        }
        ids.push_back(static_cast<std::uint32_t>(value));
    }
    return ids;
}

}  // namespace

// model_ is copied before the parameter is moved into session_. That order comes from the member
// declarations in the class, so swapping those two members would leave model_ null.
TransformerRuntimeAdapter::TransformerRuntimeAdapter(std::shared_ptr<const TransformerModel> model,
                                                     std::uint64_t seed, TransformerThreads threads)
    : model_(model), session_(std::move(model), seed), seed_(seed), threads_(threads) {
    startLineage();
}

void TransformerRuntimeAdapter::startLineage() {
    // Only the address matters, not the character. A checkpoint keeps its old pointer alive, so a
    // new allocation cannot take the same address and match by accident.
    lineage_ = std::make_shared<const char>('\0');
}

void TransformerRuntimeAdapter::advance(std::int64_t runtimeTime) {
    if (runtimeTime < 0) {
        fail(kAdvanceRefused);
    }
    const std::uint64_t position = session_.position();
    // Before the first token the clock may start at whatever non-negative time the caller gives.
    // Once tokens were consumed it follows the session: at position 5, advance(3) succeeds and
    // leaves the clock at 5, while advance(6) is refused.
    if (position == 0) {
        clock_.modelTime = runtimeTime;
    } else {
        if (static_cast<std::uint64_t>(runtimeTime) > position) {
            fail(kAdvanceRefused);
        }
        clock_.modelTime = static_cast<std::int64_t>(position);
    }
    // Reached only on success, so a refused advance is not counted.
    ++clock_.advanceCount;
}

void TransformerRuntimeAdapter::writeInput(const std::string& input, std::span<const float> values,
                                           std::int64_t runtimeTime) {
    if (runtimeTime < 0) {
        fail("negative transformer model time");
    }
    const TransformerSpec& spec = model_->spec();
    const DenseTensor& tokenEmbedding = model_->weights().token_embedding;
    const std::span<const double> table = tokenEmbedding.values();
    const std::size_t width = spec.model_dim;
    if (input == "embedding") {
        if (values.size() != width) {
            fail("transformer embedding width mismatch");
        }
        // The result is built in a local buffer and moved into the members only after the
        // finiteness check, so a refused vector leaves the previous outputs in place.
        std::vector<float> logits(spec.vocabulary, 0.0F);
        for (std::size_t i = 0; i < logits.size(); ++i) {
            const double* row = table.data() + i * width;
            for (std::size_t j = 0; j < width; ++j) {
                // Logit i is the dot product of embedding row i with the input. Each weight is
                // narrowed to float before the multiplication and terms are added in index order;
                // changing either can change the low bits.
                logits[i] = static_cast<float>(row[j]) * values[j] + logits[i];
            }
        }
        requireFinite(logits);
        embedding_.assign(values.begin(), values.end());
        logits_ = std::move(logits);
        // The time is taken as given, without comparing it to the session position, since no token
        // is consumed here.
        clock_.modelTime = runtimeTime;
        return;
    }
    if (input != "tokens") {
        fail("unknown transformer input channel");
    }
    // The cast is sound because negative times were refused above. Refusing an empty batch also
    // keeps count - 1 below from wrapping.
    if (static_cast<std::uint64_t>(runtimeTime) != session_.position() || values.empty()) {
        fail("token batch time/size mismatch");
    }
    // Every id is checked against the vocabulary here, before any of them is used to index a row
    // of the embedding table.
    std::vector<std::uint32_t> ids = tokenIds(values, spec.vocabulary);
    // Read now because ids is moved into the batch further down.
    const std::uint64_t count = ids.size();
    // Both buffers are built before the step, so nothing can fail once the session has moved.
    std::vector<float> logits(spec.vocabulary);
    std::vector<float> embedding(width, 0.0F);
    for (const std::uint32_t id : ids) {
        const double* row = table.data() + std::size_t{id} * width;
        for (std::size_t i = 0; i < width; ++i) {
            // Builds the mean of the token rows, dividing before narrowing and adding: components
            // 1.0 and 3.0 of two tokens give 0.5 + 1.5 = 2.0. A repeated id counts once per
            // occurrence.
            embedding[i] = static_cast<float>(row[i] / static_cast<double>(count)) + embedding[i];
        }
    }
    requireFinite(embedding);
    const TransformerTokenBatch batch{1, count, std::move(ids), {}};
    TransformerKvOptions options;
    options.threads = threads_;
    const TransformerStepResult step = stepTransformerSession(batch, session_, options);
    // The step yields one row of logits per token and only the last is kept. With 3 tokens and a
    // vocabulary of 100 that is the 100 values starting at index 200.
    const std::span<const double> last =
        step.logits.values().subspan(static_cast<std::size_t>(count - 1) * spec.vocabulary, spec.vocabulary);
    for (std::size_t i = 0; i < logits.size(); ++i) {
        logits[i] = static_cast<float>(last[i]);
    }
    // The session has moved; the failed item's abort rewinds it to its checkpoint.
    requireFinite(logits);
    logits_ = std::move(logits);
    embedding_ = std::move(embedding);
    clock_.modelTime = static_cast<std::int64_t>(session_.position());
}

void TransformerRuntimeAdapter::readOutput(const std::string& output, std::span<float> values) {
    const std::vector<float>* buffer = nullptr;
    if (output == "logits") {
        buffer = &logits_;
    } else if (output == "embedding") {
        buffer = &embedding_;
    }
    // An unknown name leaves buffer null and gets the same error as a wrong width. The buffers are
    // empty until the first write or restore, so until then only a zero-length span is accepted.
    if (buffer == nullptr || values.size() != buffer->size()) {
        fail(kOutputRefused);
    }
    std::copy(buffer->begin(), buffer->end(), values.begin());
}

std::string TransformerRuntimeAdapter::runtimeDescriptor() const {
    // to_string prints the identity byte as a number, not as a character. Snapshots store a hash
    // of this text, so changing its format makes existing snapshots fail to restore.
    return std::to_string(model_->checksum()) + ":" + std::to_string(identity_) + ":" + identityLabel_;
}

// Lays out six 64-bit header words, 48 bytes, then the session, the logits and the embedding. The
// order of the words must agree with the offsets restore reads them from. The clock is not stored.
std::vector<std::uint8_t> TransformerRuntimeAdapter::snapshot() const {
    const std::vector<std::uint8_t> session = saveTransformerSession(session_);
    std::vector<std::uint8_t> out;
    out.reserve(kRuntimeSnapshotHeaderBytes + session.size() + (logits_.size() + embedding_.size()) * sizeof(float));
    appendLe64(out, kRuntimeSnapshotMagic);
    appendLe64(out, session.size());
    appendLe64(out, logits_.size());
    appendLe64(out, embedding_.size());
    appendLe64(out, identity_);
    appendLe64(out, Orchestration::stableHash64(runtimeDescriptor()));
    Orchestration::appendBytes(out, session);
    appendFloats(out, logits_);
    appendFloats(out, embedding_);
    return out;
}

void TransformerRuntimeAdapter::restore(std::span<const std::uint8_t> bytes) {
    // The length is tested first, so the magic and the header fields below are read only from
    // bytes that exist.
    if (bytes.size() < kRuntimeSnapshotHeaderBytes || loadLe64(bytes.data()) != kRuntimeSnapshotMagic) {
        fail("invalid transformer runtime snapshot");
    }
    const std::uint64_t size = bytes.size();
    const std::uint64_t sessionBytes = loadLe64(bytes.data() + kRuntimeSnapshotSessionBytesAt);
    const std::uint64_t logitsCount = loadLe64(bytes.data() + kRuntimeSnapshotLogitsCountAt);
    const std::uint64_t embeddingCount = loadLe64(bytes.data() + kRuntimeSnapshotEmbeddingCountAt);
    const TransformerSpec& spec = model_->spec();
    // The counts are bounded first, so that no sum or product below can overflow.
    if (logitsCount > spec.vocabulary || embeddingCount > spec.model_dim ||
        loadLe64(bytes.data() + kRuntimeSnapshotIdentityAt) != identity_ ||
        loadLe64(bytes.data() + kRuntimeSnapshotDescriptorHashAt) !=
            Orchestration::stableHash64(runtimeDescriptor()) ||
        sessionBytes > size - kRuntimeSnapshotHeaderBytes ||
        logitsCount + embeddingCount > (size - kRuntimeSnapshotHeaderBytes - sessionBytes) / sizeof(float) ||
        kRuntimeSnapshotHeaderBytes + sessionBytes + sizeof(float) * (logitsCount + embeddingCount) != size) {
        // Each test protects the next: the session length is bounded before it is subtracted, and
        // the exact total comes last, which also refuses trailing bytes. With a 48-byte header, a
        // 200-byte session, 100 logits and 8 embedding values, the size must be 48 + 200 + 4 * 108
        // = 680. Counts of zero are valid, as in a snapshot taken before any write.
        fail(kSnapshotMismatch);
    }
    // Loading goes into a fresh session, so an error from the loader leaves the current session
    // and buffers untouched.
    TransformerSession session(model_, seed_);
    loadTransformerSession(session, bytes.subspan(kRuntimeSnapshotHeaderBytes, sessionBytes),
                           TransformerArtifactLimits{});
    const std::span<const std::uint8_t> floats = bytes.subspan(kRuntimeSnapshotHeaderBytes + sessionBytes);
    std::vector<float> logits = readFloats(floats, logitsCount);
    std::vector<float> embedding = readFloats(floats.subspan(logitsCount * sizeof(float)), embeddingCount);
    // Everything has been decoded by now; from here the new state replaces the old.
    session_ = std::move(session);
    logits_ = std::move(logits);
    embedding_ = std::move(embedding);
    clock_.modelTime = static_cast<std::int64_t>(session_.position());
    // Cheap checkpoints taken earlier describe the replaced session, so they must stop matching.
    startLineage();
}

std::unique_ptr<Runtime::RuntimeCheckpoint> TransformerRuntimeAdapter::checkpoint() {
    // Rewinding needs the session to span its position; otherwise the interface's default
    // checkpoint is used.
    if (!session_.spansPosition()) {
        return IRuntime::checkpoint();
    }
    auto saved = std::make_unique<PositionCheckpoint>();
    saved->lineage = lineage_;
    saved->position = session_.position();
    saved->randomState = session_.randomState();
    saved->draws = session_.draws();
    saved->tokenizerState = session_.tokenizerState();
    saved->logits = logits_;
    saved->embedding = embedding_;
    return saved;
}

void TransformerRuntimeAdapter::restoreCheckpoint(const Runtime::RuntimeCheckpoint& checkpoint) {
    const auto* saved = dynamic_cast<const PositionCheckpoint*>(&checkpoint);
    // A checkpoint of another type goes to the interface's default, the counterpart of the
    // fallback in checkpoint().
    if (saved == nullptr) {
        IRuntime::restoreCheckpoint(checkpoint);
        return;
    }
    // A matching lineage means the session has only grown since the checkpoint, so its first
    // tokens are still the saved ones. The position test is needed because a rewind can only go
    // back.
    if (saved->lineage != lineage_ || saved->position > session_.position() || !session_.spansPosition()) {
        fail("runtime checkpoint belongs to another backend");
    }
    // Copied rather than moved, as the checkpoint may be restored again, and copied before the
    // session changes, because an allocation can throw.
    std::vector<float> logits = saved->logits;
    std::vector<float> embedding = saved->embedding;
    session_.setTokenizerState(saved->tokenizerState);  // the session's own earlier state: accepted
    session_.setRandomState(saved->randomState, saved->draws);
    session_.rewind(saved->position);  // checked above: cannot fail
    logits_ = std::move(logits);
    embedding_ = std::move(embedding);
    clock_.modelTime = static_cast<std::int64_t>(saved->position);
    // Checkpoints taken past this position rely on rows now gone; this one stays usable.
    startLineage();
    // Suppose A was taken at position 4 and B at 8. Restoring A rewinds to 4 and gives A the new
    // lineage; B keeps the old one and is refused even after the session grows back to 8, since
    // the tokens may differ.
    saved->lineage = lineage_;
}

}  // namespace Trelvik::Core::Quelna
