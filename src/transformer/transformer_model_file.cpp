#include "transformer/transformer_model_file.hpp"

#include <stdexcept>
#include <utility>

#include "orchestration/byte_append.hpp"
#include "orchestration/stable_hash.hpp"
#include "transformer/artifact_container.hpp"
#include "transformer/artifact_format.hpp"
#include "transformer/canonical_tensor_names.hpp"
#include "transformer/model_file_format.hpp"
#include "transformer/transformer_parameter_count.hpp"
#include "transformer/transformer_spec_text.hpp"
#include "transformer/transformer_spec_validation.hpp"

namespace Trelvik::Core::Quelna {
namespace {

[[noreturn]] void fail(const char* message) {
    throw std::invalid_argument(message);
}

// The parameters the file carries, including the GELU models' unused ffn_gate matrices, must fit in
// maxFileBytes / 8 binary64 values. Runs before the file is parsed.
void checkAllocationLimit(const TransformerSpec& spec, const TransformerArtifactLimits& limits) {
    std::optional<std::uint64_t> count = countTransformerParameters(spec);
    if (count && spec.feed_forward == static_cast<std::uint8_t>(TransformerFeedForward::Gelu)) {
        const std::optional<std::uint64_t> perLayer = checkedMultiply(spec.ffn_dim, spec.model_dim);
        const std::optional<std::uint64_t> gates =
            perLayer ? checkedMultiply(*perLayer, spec.layers) : std::nullopt;
        if (!gates || !checkedAdd(*count, *gates)) {
            count.reset();
        }
    }
    if (!count || *count > limits.maxFileBytes / 8) {
        fail("expected model exceeds configured allocation limit");
    }
}

// The spec a version-2 file of a migrated model was written for: 13 fewer token ids, and the logits
// ports that spanned the vocabulary narrowed with it.
TransformerSpec migratedSpec(const TransformerSpec& spec) {
    TransformerSpec migrated = spec;
    migrated.vocabulary -= kMigratedVocabularyShrink;
    for (TransformerPortSpec& port : migrated.ports) {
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
    return version == kMigratedModelFileVersion && expected.vocabulary >= kMigratedVocabularyShrink &&
           stored == transformerSpecHash(migratedSpec(expected));
}

// Hash check, then decoding straight into the tensor's storage with the finiteness check.
void fillTensor(DenseTensor& tensor, const TensorDirectoryEntry& entry, std::span<const std::uint8_t> bytes) {
    if (Orchestration::stableHash64(bytes) != entry.hash) {
        fail("model tensor checksum mismatch");
    }
    if (!decodeFiniteF64s(bytes, tensor.values())) {
        fail("model tensor contains NaN/Inf");
    }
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
        const std::size_t offset = payload.size();
        appendF64s(payload, tensor.get().values());
        entries.push_back(
            describeAppendedTensor(payload, offset, name, ArtifactDType::Float64, tensor.get().shape()));
    }
    std::vector<std::uint8_t> manifest =
        encodeArtifactManifest(entries, transformerSpecHash(spec), tokenizerBinding);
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
        fail("expected model spec is invalid");
    }
    checkAllocationLimit(expectedSpec, limits);
    const ArtifactHeader header =
        readArtifactHeader(file, kModelFileMagic, limits, kMigratedModelFileVersion);
    ArtifactCursor cursor{file.subspan(kArtifactHeaderBytes, header.manifestLength)};
    std::uint64_t specHash = 0;
    std::optional<std::string> binding;
    const std::vector<TensorDirectoryEntry> entries = readModelManifest(cursor, limits, specHash, binding);
    std::optional<std::string> provenance;
    if (header.version == kMigratedModelFileVersion) {
        if (cursor.readU8() != kModelProvenanceMarker) {
            fail("migrated model provenance is missing");
        }
        provenance = cursor.readText();
        if (provenance->empty()) {
            fail("migrated model provenance is empty");
        }
    }
    if (cursor.remaining() != 0) {
        fail("model manifest has trailing bytes");
    }
    if (!specHashMatches(specHash, expectedSpec, header.version)) {
        fail("model spec hash mismatch");
    }
    if (binding != expectedTokenizerBinding) {
        fail("model tokenizer binding mismatch");
    }
    validateTensorDirectory(entries, header.payloadLength, limits);

    TransformerWeights weights = allocateModelWeights(expectedSpec);
    const auto tensors = canonicalTensorNames(weights);
    if (entries.size() != tensors.size()) {
        fail("model tensor directory is incomplete");
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const TensorDirectoryEntry& entry = entries[i];
        DenseTensor& tensor = tensors[i].second.get();
        if (entry.name != tensors[i].first ||
            entry.dtype != static_cast<std::uint8_t>(ArtifactDType::Float64)) {
            fail("model tensor identity mismatch");
        }
        if (entry.dims != tensor.shape()) {
            fail("model tensor shape mismatch");
        }
        fillTensor(tensor, entry, artifactTensorBytes(file, header, entry));
    }
    return std::make_shared<const TransformerModel>(TransformerModel::LoadedFileKey{}, expectedSpec,
                                                    std::move(weights), std::move(binding),
                                                    std::move(provenance), artifactChecksum(file));
}

}  // namespace Trelvik::Core::Quelna
