/*
 * Writes a model's tensors and manifest into one artifact and reads such an artifact back into a
 * model. Both directions walk the tensors in the order canonicalTensorNames gives, so a directory
 * entry and a tensor are paired by index. Loading goes from cheap to costly: the expected spec and
 * its size, the layout, the manifest, the hashes over the file, and only then the allocation and
 * decoding of weights. The finished weights are moved into the model, whose constructor makes the
 * last check.
 */
#include "transformer/transformer_model_file.hpp"

#include <utility>

#include "transformer/artifact_container.hpp"
#include "transformer/artifact_format.hpp"
#include "transformer/canonical_tensor_names.hpp"
#include "transformer/model_file_format.hpp"
#include "transformer/transformer_parameter_count.hpp"
#include "transformer/transformer_spec_text.hpp"
#include "transformer/transformer_spec_validation.hpp"

namespace Trelvik::Core::Quelna {
namespace {

// The parameters the file carries, including the GELU models' unused ffn_gate matrices, must fit in
// maxFileBytes / 8 binary64 values. Runs before the file is parsed.
void checkAllocationLimit(const TransformerSpec& spec, const TransformerArtifactLimits& limits) {
    std::optional<std::uint64_t> count = countTransformerParameters(spec);
    // countTransformerParameters counts two feed-forward matrices per GELU layer, so the third is
    // added here: ffn_dim 8, model_dim 4 and 2 layers add 64.
    if (count && spec.feed_forward == static_cast<std::uint8_t>(TransformerFeedForward::Gelu)) {
        const std::optional<std::uint64_t> perLayer = checkedMultiply(spec.ffn_dim, spec.model_dim);
        const std::optional<std::uint64_t> gates =
            perLayer ? checkedMultiply(*perLayer, spec.layers) : std::nullopt;
        // checkedAdd grows *count in place, so this condition also does the addition. An overflow
        // empties the count, which the test below refuses.
        if (!gates || !checkedAdd(*count, *gates)) {
            count.reset();
        }
    }
    // Dividing the limit avoids multiplying the count, which could overflow. With maxFileBytes
    // 1000, 125 parameters pass and 126 are refused.
    if (!count || *count > limits.maxFileBytes / 8) {
        throwArtifactFault("expected model exceeds configured allocation limit");
    }
}

// The spec a version-2 file of a migrated model was written for: 13 fewer token ids, and the logits
// ports that spanned the vocabulary narrowed with it.
TransformerSpec migratedSpec(const TransformerSpec& spec) {
    TransformerSpec migrated = spec;
    migrated.vocabulary -= kMigratedVocabularyShrink;
    for (TransformerPortSpec& port : migrated.ports) {
        // Widths are compared with the untouched spec, since migrated.vocabulary has already
        // shrunk. A logits port of another width keeps it.
        if (port.kind == static_cast<std::uint8_t>(TransformerPortKind::Logits) &&
            port.width == spec.vocabulary) {
            port.width -= kMigratedVocabularyShrink;
        }
    }
    return migrated;
}

bool specHashMatches(std::uint64_t stored, const TransformerSpec& expected, std::uint16_t version) {
    if (stored == transformerSpecHash(expected)) {
        return true;
    }
    // The vocabulary test must precede migratedSpec, whose subtraction would otherwise pass below
    // zero. An expected vocabulary of 100 also accepts a version-2 file hashed for 87.
    return version == kMigratedModelFileVersion && expected.vocabulary >= kMigratedVocabularyShrink &&
           stored == transformerSpecHash(migratedSpec(expected));
}

struct ModelManifest {
    std::vector<TensorDirectoryEntry> entries;
    std::optional<std::string> binding;
    std::optional<std::string> provenance;
};

// The manifest and its checks against the expected spec and binding, and the directory's own checks.
ModelManifest readManifest(std::span<const std::uint8_t> file, const ArtifactHeader& header,
                           const TransformerSpec& expectedSpec,
                           const std::optional<std::string>& expectedTokenizerBinding,
                           const TransformerArtifactLimits& limits) {
    // The cursor sees the manifest bytes alone, and its reads must follow the order in which
    // serializeTransformerModel wrote them.
    ArtifactCursor cursor{file.subspan(kArtifactHeaderBytes, header.manifestLength)};
    ModelManifest manifest;
    std::uint64_t specHash = 0;
    manifest.entries = readModelManifest(cursor, limits, specHash, manifest.binding);
    if (header.version == kMigratedModelFileVersion) {
        if (cursor.readU8() != kModelProvenanceMarker) {
            throwArtifactFault("migrated model provenance is missing");
        }
        manifest.provenance = cursor.readText();
        if (manifest.provenance->empty()) {
            throwArtifactFault("migrated model provenance is empty");
        }
    }
    if (cursor.remaining() != 0) {
        throwArtifactFault("model manifest has trailing bytes");
    }
    if (!specHashMatches(specHash, expectedSpec, header.version)) {
        throwArtifactFault("model spec hash mismatch");
    }
    // An absent binding equals only another absent one; an empty string does not match it.
    if (manifest.binding != expectedTokenizerBinding) {
        throwArtifactFault("model tokenizer binding mismatch");
    }
    // Checked before the entries are returned, because the loader then uses them to reach into the
    // payload.
    validateTensorDirectory(manifest.entries, header.payloadLength, limits);
    return manifest;
}

}  // namespace

std::vector<std::uint8_t> serializeTransformerModel(const TransformerSpec& spec,
                                                    const TransformerWeights& weights,
                                                    const std::optional<std::string>& tokenizerBinding,
                                                    const std::optional<std::string>& provenance) {
    const auto tensors = canonicalTensorNames(weights);
    std::vector<TensorDirectoryEntry> entries;
    entries.reserve(tensors.size());
    std::size_t payloadBytes = 0;
    for (const auto& named : tensors) {
        payloadBytes += 8 * named.second.get().values().size();
    }
    std::vector<std::uint8_t> payload;
    payload.reserve(payloadBytes);
    for (const auto& [name, tensor] : tensors) {
        // Taken before the append, so it is where this tensor starts: after a first tensor of 6
        // values, the second starts at 48.
        const std::size_t offset = payload.size();
        appendF64s(payload, tensor.get().values());
        entries.push_back(
            describeAppendedTensor(payload, offset, name, ArtifactDType::Float64, tensor.get().shape()));
    }
    std::vector<std::uint8_t> manifest =
        encodeArtifactManifest(entries, transformerSpecHash(spec), tokenizerBinding);
    // The provenance goes last in the manifest, where readManifest looks for it, and its presence
    // also selects the version below. The two must agree, or the file would not load.
    if (provenance) {
        manifest.push_back(kModelProvenanceMarker);
        appendArtifactText(manifest, *provenance);
    }
    return encodeArtifact(kModelFileMagic, manifest, payload,
                          provenance ? kMigratedModelFileVersion : kModelFileVersion);
}

std::shared_ptr<const TransformerModel> loadTransformerModel(
    std::span<const std::uint8_t> file, const TransformerSpec& expectedSpec,
    const std::optional<std::string>& expectedTokenizerBinding, const TransformerArtifactLimits& limits) {
    if (!validateTransformerSpec(expectedSpec).empty()) {
        throwArtifactFault("expected model spec is invalid");
    }
    checkAllocationLimit(expectedSpec, limits);
    const ArtifactHeader header =
        readArtifactLayout(file, kModelFileMagic, limits, kMigratedModelFileVersion);
    // The checksum is verified in the pass that hashes the tensors; a fault found before that pass
    // yields to a checksum fault, as if the checksum had been checked first.
    ModelManifest manifest;
    try {
        manifest = readManifest(file, header, expectedSpec, expectedTokenizerBinding, limits);
    } catch (const std::invalid_argument&) {
        // A wrong checksum throws from here and replaces the first fault; otherwise the original
        // exception goes on.
        verifyArtifactChecksum(file);
        throw;
    }
    const std::vector<std::uint64_t> hashes = hashArtifactTensors(file, header, manifest.entries);

    TransformerWeights weights = allocateModelWeights(expectedSpec);
    // These are references into weights, so decoding through them fills weights itself. It must
    // not be moved until the loop is done.
    const auto tensors = canonicalTensorNames(weights);
    // Equal counts make the index i valid for the entries, the hashes and the tensors alike.
    if (manifest.entries.size() != tensors.size()) {
        throwArtifactFault("model tensor directory is incomplete");
    }
    for (std::size_t i = 0; i < tensors.size(); ++i) {
        const TensorDirectoryEntry& entry = manifest.entries[i];
        DenseTensor& tensor = tensors[i].second.get();
        // Position matters as well as name: a file holding the right tensors in another order is
        // refused, not rearranged.
        if (entry.name != tensors[i].first ||
            entry.dtype != static_cast<std::uint8_t>(ArtifactDType::Float64)) {
            throwArtifactFault("model tensor identity mismatch");
        }
        // The destination already has its final size, so the shapes must agree before any bytes
        // are decoded into it.
        if (entry.dims != tensor.shape()) {
            throwArtifactFault("model tensor shape mismatch");
        }
        if (hashes[i] != entry.hash) {
            throwArtifactFault("model tensor checksum mismatch");
        }
        if (!decodeFiniteF64s(artifactTensorBytes(file, header, entry), tensor.values())) {
            throwArtifactFault("model tensor contains NaN/Inf");
        }
    }
    // make_shared needs a public constructor, and the private key type keeps other callers away
    // from it. The checksum is read from the file's own header field, which the hashing pass has
    // already verified.
    return std::make_shared<const TransformerModel>(
        TransformerModel::LoadedFileKey{}, expectedSpec, std::move(weights), std::move(manifest.binding),
        std::move(manifest.provenance), loadLe64(file.data() + kArtifactChecksumOffset));
}

}  // namespace Trelvik::Core::Quelna
