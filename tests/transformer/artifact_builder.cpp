/*
 * Assembles an artifact from RawArtifact fields without judging them, so inconsistent directories
 * can be written too. Tensors are laid out first, since the manifest needs their offsets and
 * hashes; encodeArtifact then joins the parts.
 */
#include "artifact_builder.hpp"

#include "orchestration/encoding/stable_hash.hpp"
#include "transformer/artifact_bytes.hpp"
#include "transformer/artifact_container.hpp"

namespace Trelvik::Core::Quelna::Testing {

Bytes encodeRaw(const RawArtifact& artifact) {
    Bytes payload;
    std::vector<TensorDirectoryEntry> entries;
    for (const RawTensor& tensor : artifact.tensors) {
        payload.insert(payload.end(), tensor.gapBefore, 0xEE);
        // The offset is the payload size after the gap and before the tensor's bytes: with 16
        // bytes present and a gap of 3 it is 19.
        entries.push_back({tensor.name, static_cast<std::uint8_t>(tensor.dtype), tensor.dims, payload.size(),
                           tensor.bytes.size(),
                           tensor.hash.value_or(Orchestration::stableHash64(tensor.bytes))});
        payload.insert(payload.end(), tensor.bytes.begin(), tensor.bytes.end());
    }
    Bytes manifest = encodeArtifactManifest(entries, artifact.specHash, artifact.binding);
    // The tail must be in place before encodeArtifact measures and seals the manifest.
    manifest.insert(manifest.end(), artifact.manifestTail.begin(), artifact.manifestTail.end());
    return encodeArtifact(artifact.magic, manifest, payload, artifact.version);
}

Bytes f64Bytes(const std::vector<double>& values) {
    Bytes bytes;
    appendF64s(bytes, values);
    return bytes;
}

RawTensor rawTensor(std::string name, const DenseTensor& tensor) {
    const auto values = tensor.values();
    RawTensor raw;
    raw.name = std::move(name);
    raw.dims = tensor.shape();
    // dtype and hash keep their defaults: Float64, and a hash computed by encodeRaw.
    raw.bytes = f64Bytes({values.begin(), values.end()});
    return raw;
}

}  // namespace Trelvik::Core::Quelna::Testing
