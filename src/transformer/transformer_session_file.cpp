/*
 * Converts a session to and from one artifact: a payload of tokens, tokenizer state and KV
 * tensors, and a manifest that describes them and ends in fixed scalar fields. Saving appends the
 * payload parts in that order and records a directory entry for each. Loading goes from the
 * outside in: header, directory, tail, model identity and limits, then the checksum and values of
 * each part. The decoded parts stay in locals until the last check has passed, and only then move
 * into the session. Both directions depend on the same entry order and tail order, so a change to
 * one needs the same change in the other.
 */
#include "transformer/transformer_session_file.hpp"

#include <limits>
#include <string>
#include <utility>

#include "orchestration/encoding/byte_append.hpp"
#include "orchestration/encoding/stable_hash.hpp"
#include "transformer/artifact_container.hpp"
#include "transformer/session_file_format.hpp"
#include "transformer/transformer_spec_text.hpp"

namespace Trelvik::Core::Quelna {
namespace {

using Orchestration::appendLe32;
using Orchestration::appendLe64;

// Used by both the writer and the loader, so the name ties a KV tensor to its place in the
// directory: swapping two entries makes the load fail on identity.
std::string kvName(std::size_t index) {
    return std::string(kSessionKvNamePrefix) + std::to_string(index);
}

// The manifest fields after the tensor directory.
struct SessionTail {
    std::uint64_t modelChecksum = 0;
    // Holds the spec hash a second time: saving writes the same value here as in the directory
    // part, and checkTail compares it with the model's.
    std::uint64_t numericPolicy = 0;
    std::uint64_t position = 0;
    std::uint64_t randomState = 0;
    std::uint64_t draws = 0;
    std::uint64_t tokenCount = 0;
    std::uint64_t tokenizerStateBytes = 0;
    std::uint32_t kvCount = 0;
};

// Takes seven u64 fields and one u32, 60 bytes, in the order saveTransformerSession appends them.
// The fields carry no tags, so reordering one side alone would silently assign values to the wrong
// fields.
SessionTail readTail(ArtifactCursor& cursor) {
    SessionTail tail;
    tail.modelChecksum = cursor.readU64();
    tail.numericPolicy = cursor.readU64();
    tail.position = cursor.readU64();
    tail.randomState = cursor.readU64();
    tail.draws = cursor.readU64();
    tail.tokenCount = cursor.readU64();
    tail.tokenizerStateBytes = cursor.readU64();
    tail.kvCount = cursor.readU32();
    return tail;
}

// Accepts only a one-dimensional entry of exactly this size: 5 tokens of 4 bytes need dims {5} and
// byteCount 20. The caller passes counts already bounded by checkTail, so the product does not
// overflow.
bool isEntry(const TensorDirectoryEntry& entry, std::string_view name, ArtifactDType dtype,
             std::uint64_t count, std::uint64_t elementBytes) {
    return entry.name == name && entry.dtype == static_cast<std::uint8_t>(dtype) &&
           entry.dims == std::vector<std::uint64_t>{count} && entry.byteCount == count * elementBytes;
}

// Bounds every count of the tail before anything is allocated for it.
void checkTail(const SessionTail& tail, const TransformerModel& model, std::uint64_t specHash,
               const std::optional<std::string>& binding, const TransformerArtifactLimits& limits) {
    // Identity comes first, so that the context and tokenizer binding used for the later checks
    // belong to the model the file was saved from.
    const std::uint64_t modelSpecHash = transformerSpecHash(model.spec());
    if (specHash != modelSpecHash || tail.modelChecksum != model.checksum()) {
        throwArtifactFault("session model mismatch");
    }
    // Compares optionals, so two unbound sides match, while a bound and an unbound side do not.
    if (binding != model.tokenizerBinding()) {
        throwArtifactFault("session tokenizer mismatch");
    }
    if (tail.numericPolicy != modelSpecHash) {
        throwArtifactFault("session numeric policy mismatch");
    }
    const std::uint64_t context = model.spec().context;
    // Token count and position are each held to the context but not compared with each other.
    if (tail.tokenCount > limits.maxSessionTokens || tail.tokenCount > context || tail.position > context ||
        tail.tokenizerStateBytes > limits.maxTokenizerStateBytes || tail.kvCount > limits.maxTensors) {
        throwArtifactFault("session state exceeds configured limit");
    }
    if (tail.tokenizerStateBytes > 0 && !model.tokenizerBinding()) {
        throwArtifactFault("unbound session contains tokenizer state");
    }
}

// Expects an entry that isEntry has matched, which makes the length a multiple of 4: 20 bytes give
// 5 tokens, read at offsets 0, 4, 8, 12 and 16. The checksum is compared before decoding, so
// altered bytes are reported as a checksum mismatch and not as a bad token.
std::vector<std::uint32_t> readTokens(std::span<const std::uint8_t> bytes, const TensorDirectoryEntry& entry,
                                      std::uint32_t vocabulary) {
    if (Orchestration::stableHash64(bytes) != entry.hash) {
        throwArtifactFault("session input checksum mismatch");
    }
    std::vector<std::uint32_t> tokens(bytes.size() / 4);
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        tokens[i] = loadLe32(bytes.data() + 4 * i);
        if (tokens[i] >= vocabulary) {
            throwArtifactFault("session token exceeds vocabulary");
        }
    }
    return tokens;
}

// KV entries 2 + j, each checked and bounded by the running total before its tensor is built.
std::vector<DenseTensor> readKvCache(std::span<const std::uint8_t> file, const ArtifactHeader& header,
                                     const std::vector<TensorDirectoryEntry>& entries,
                                     const TransformerArtifactLimits& limits) {
    std::vector<DenseTensor> cache;
    // The subtraction can't wrap, because the loader has already matched the entry count to
    // kvCount plus the fixed entries.
    cache.reserve(entries.size() - kSessionFixedEntries);
    std::uint64_t totalBytes = 0;
    for (std::size_t j = 0; j + kSessionFixedEntries < entries.size(); ++j) {
        const TensorDirectoryEntry& entry = entries[j + kSessionFixedEntries];
        if (entry.name != kvName(j) || entry.dtype != static_cast<std::uint8_t>(ArtifactDType::Float64)) {
            throwArtifactFault("session cache identity mismatch");
        }
        // The sum is tested before this entry's tensor exists. With a limit of 100 bytes, entries
        // of 60 and 50 stop at 110, when only the first tensor has been built.
        totalBytes = checkedOffsetAdd(totalBytes, entry.byteCount);
        if (totalBytes > limits.maxKvCacheBytes) {
            throwArtifactFault("session cache exceeds limit");
        }
        DenseTensor tensor(entry.dims, 0.0, false);
        const std::span<const std::uint8_t> bytes = artifactTensorBytes(file, header, entry);
        if (Orchestration::stableHash64(bytes) != entry.hash) {
            throwArtifactFault("session cache checksum mismatch");
        }
        // Decodes straight into the tensor's own storage, so no second buffer of the cache is
        // needed; a non-finite value drops the tensor along with the whole load.
        if (!decodeFiniteF64s(bytes, tensor.values())) {
            throwArtifactFault("session cache contains NaN/Inf");
        }
        cache.push_back(std::move(tensor));
    }
    return cache;
}

}  // namespace

std::vector<std::uint8_t> saveTransformerSession(const TransformerSession& session) {
    const TransformerModel& model = session.model();
    const std::vector<std::uint32_t>& tokens = session.inputTokens();
    const std::vector<std::uint8_t>& state = session.tokenizerState();
    const std::vector<DenseTensor>& cache = session.kvCache();
    // The count is stored as a u32 at the end of the manifest; this test keeps that narrowing cast
    // exact.
    if (cache.size() > std::numeric_limits<std::uint32_t>::max()) {
        throwArtifactFault("artifact tensor count exceeds limit");
    }

    // Sizes the payload up front to spare regrowth while a large cache is appended. For 3 tokens,
    // 5 state bytes and one tensor of 16 values this is 12 + 5 + 128 = 145 bytes.
    std::size_t payloadBytes = 4 * tokens.size() + state.size();
    for (const DenseTensor& tensor : cache) {
        payloadBytes += 8 * tensor.values().size();
    }
    std::vector<std::uint8_t> payload;
    payload.reserve(payloadBytes);
    std::vector<TensorDirectoryEntry> entries;
    entries.reserve(kSessionFixedEntries + cache.size());
    for (const std::uint32_t token : tokens) {
        appendLe32(payload, token);
    }
    // The entry is described after its bytes are appended, starting from the offset where they
    // begin. The tokens must be entry 0 and the tokenizer state entry 1, since the loader finds
    // them by index.
    entries.push_back(describeAppendedTensor(payload, 0, std::string(kSessionInputTokensName),
                                             ArtifactDType::UInt32, {tokens.size()}));
    const std::size_t stateOffset = payload.size();
    payload.insert(payload.end(), state.begin(), state.end());
    // Written even when the state is empty, so that the KV entries keep their place in the
    // directory.
    entries.push_back(describeAppendedTensor(payload, stateOffset, std::string(kSessionTokenizerStateName),
                                             ArtifactDType::UInt8, {state.size()}));
    for (std::size_t j = 0; j < cache.size(); ++j) {
        const std::size_t offset = payload.size();
        appendF64s(payload, cache[j].values());
        entries.push_back(
            describeAppendedTensor(payload, offset, kvName(j), ArtifactDType::Float64, cache[j].shape()));
    }

    const std::uint64_t specHash = transformerSpecHash(model.spec());
    std::vector<std::uint8_t> manifest = encodeArtifactManifest(entries, specHash, model.tokenizerBinding());
    appendLe64(manifest, model.checksum());
    appendLe64(manifest, specHash);
    appendLe64(manifest, session.position());
    appendLe64(manifest, session.randomState());
    appendLe64(manifest, session.draws());
    appendLe64(manifest, tokens.size());
    appendLe64(manifest, state.size());
    appendLe32(manifest, static_cast<std::uint32_t>(cache.size()));
    return encodeArtifact(kSessionFileMagic, manifest, payload, kSessionFileVersion);
}

void loadTransformerSession(TransformerSession& session, std::span<const std::uint8_t> file,
                            const TransformerArtifactLimits& limits) {
    const TransformerModel& model = session.model();
    const ArtifactHeader header = readArtifactHeader(file, kSessionFileMagic, limits, kSessionFileVersion);
    // The cursor covers the manifest alone, so bytes left after the tail mean a manifest of
    // another layout and not the start of the payload.
    ArtifactCursor cursor{file.subspan(kArtifactHeaderBytes, header.manifestLength)};
    std::uint64_t specHash = 0;
    std::optional<std::string> binding;
    const std::vector<TensorDirectoryEntry> entries = readModelManifest(cursor, limits, specHash, binding);
    const SessionTail tail = readTail(cursor);
    if (cursor.remaining() != 0) {
        throwArtifactFault("session manifest has trailing bytes");
    }
    checkTail(tail, model, specHash, binding, limits);
    // Must run before artifactTensorBytes, which slices the file by the entries checked here
    // against the payload length.
    validateTensorDirectory(entries, header.payloadLength, limits);
    // The count is widened to 64 bits so that the addition can't wrap. It is tested first, which
    // ensures that entries 0 and 1 exist before they are indexed.
    if (entries.size() != std::uint64_t{tail.kvCount} + kSessionFixedEntries ||
        !isEntry(entries[0], kSessionInputTokensName, ArtifactDType::UInt32, tail.tokenCount, 4)) {
        throwArtifactFault("session input manifest mismatch");
    }
    if (!isEntry(entries[1], kSessionTokenizerStateName, ArtifactDType::UInt8, tail.tokenizerStateBytes, 1)) {
        throwArtifactFault("session tokenizer state manifest mismatch");
    }
    std::vector<std::uint32_t> tokens =
        readTokens(artifactTensorBytes(file, header, entries[0]), entries[0], model.spec().vocabulary);
    const std::span<const std::uint8_t> stateBytes = artifactTensorBytes(file, header, entries[1]);
    if (Orchestration::stableHash64(stateBytes) != entries[1].hash) {
        throwArtifactFault("session tokenizer state checksum mismatch");
    }
    std::vector<std::uint8_t> state(stateBytes.begin(), stateBytes.end());
    std::vector<DenseTensor> cache = readKvCache(file, header, entries, limits);

    // The commit point: from here on there are only scalar assignments and vector moves, none of
    // which throws, so the session is never left half replaced.
    session.position_ = tail.position;
    // A stored 0 becomes 1, as in the constructor, because the generator would stay at 0 forever.
    session.randomState_ = tail.randomState == 0 ? 1 : tail.randomState;
    session.draws_ = tail.draws;
    session.inputTokens_ = std::move(tokens);
    session.tokenizerState_ = std::move(state);
    session.kvCache_ = std::move(cache);
}

}  // namespace Trelvik::Core::Quelna
