#pragma once
// An immutable transformer model: its spec, its weights, the binding text of the tokenizer it belongs
// to (absent for an unbound model), an optional migration provenance and its identity, the artifact
// checksum of its model file. Models are shared by pointer between the engine definition, runtime
// adapters and sessions, and never change after construction.
//
// Constructing a model runs the forward pass once on token 0 with full precision, so a model with
// inconsistent shapes or weights that overflow never exists; its errors leave the constructor. The
// matrices are packed for decoding once, when first asked for, so loading holds one copy of them.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "transformer/artifact_limits.hpp"
#include "transformer/packed_transformer_weights.hpp"
#include "transformer/transformer_spec.hpp"
#include "transformer/transformer_weights.hpp"

namespace Trelvik::Core::Quelna {

class TransformerModel {
    // Only the model file loader can name it: its model's identity is the checksum of the file it read.
    struct LoadedFileKey {
        explicit LoadedFileKey() = default;
    };

public:
    // The identity is the checksum of the canonical model file of these weights.
    // std::invalid_argument "model provenance cannot be empty" for a present but empty provenance.
    TransformerModel(TransformerSpec spec, TransformerWeights weights,
                     std::optional<std::string> tokenizerBinding, std::optional<std::string> provenance);

    // The loader's constructor: the file's checksum is handed over, so the weights are not written out
    // again on the load path.
    TransformerModel(LoadedFileKey, TransformerSpec spec, TransformerWeights weights,
                     std::optional<std::string> tokenizerBinding, std::optional<std::string> provenance,
                     std::uint64_t fileChecksum);

    TransformerModel(const TransformerModel&) = delete;
    TransformerModel& operator=(const TransformerModel&) = delete;

    const TransformerSpec& spec() const noexcept { return spec_; }
    const TransformerWeights& weights() const noexcept { return weights_; }
    // The matrices of weights() packed for the matrix products; packed on the first call (from any
    // thread; a failed packing is tried again by the next call) and kept for the model's lifetime.
    const PackedTransformerWeights& packedWeights() const;
    const std::optional<std::string>& tokenizerBinding() const noexcept { return tokenizerBinding_; }
    const std::optional<std::string>& provenance() const noexcept { return provenance_; }
    std::uint64_t checksum() const noexcept { return checksum_; }

private:
    // Declared for callers in transformer_model_file.hpp.
    friend std::shared_ptr<const TransformerModel> loadTransformerModel(std::span<const std::uint8_t>,
                                                                        const TransformerSpec&,
                                                                        const std::optional<std::string>&,
                                                                        const TransformerArtifactLimits&);

    // Checks the provenance and runs the trial forward pass.
    void verify() const;

    TransformerSpec spec_;
    TransformerWeights weights_;
    std::optional<std::string> tokenizerBinding_;
    std::optional<std::string> provenance_;
    std::uint64_t checksum_ = 0;
    mutable std::once_flag packOnce_;
    mutable std::unique_ptr<const PackedTransformerWeights> packed_;
};

}  // namespace Trelvik::Core::Quelna
