/*
 * Builds a model by two routes that differ in where the checksum comes from, then packs its
 * matrices on demand. Both constructors fill the members first and run the same verification on
 * them, so no object exists if it throws. Later packing reads those same members behind a once
 * flag.
 */
#include "transformer/transformer_model.hpp"

#include <stdexcept>
#include <utility>

#include "transformer/artifact_container.hpp"
#include "transformer/token_batch.hpp"
#include "transformer/transformer_forward.hpp"
#include "transformer/transformer_model_file.hpp"

namespace Trelvik::Core::Quelna {

TransformerModel::TransformerModel(TransformerSpec spec, TransformerWeights weights,
                                   std::optional<std::string> tokenizerBinding,
                                   std::optional<std::string> provenance)
    : spec_(std::move(spec)),
      weights_(std::move(weights)),
      tokenizerBinding_(std::move(tokenizerBinding)),
      provenance_(std::move(provenance)) {
    // Verification comes first, so serialisation works on weights that have passed the forward
    // pass. Both statements read the members, because the parameters have been moved from.
    verify();
    checksum_ = artifactChecksum(serializeTransformerModel(spec_, weights_, tokenizerBinding_, provenance_));
}

TransformerModel::TransformerModel(LoadedFileKey, TransformerSpec spec, TransformerWeights weights,
                                   std::optional<std::string> tokenizerBinding,
                                   std::optional<std::string> provenance, std::uint64_t fileChecksum)
    : spec_(std::move(spec)),
      weights_(std::move(weights)),
      tokenizerBinding_(std::move(tokenizerBinding)),
      provenance_(std::move(provenance)),
      checksum_(fileChecksum) {
    verify();
}

const PackedTransformerWeights& TransformerModel::packedWeights() const {
    // Concurrent first callers wait here for the one running the lambda, so the dereference below
    // finds packed_ set.
    std::call_once(packOnce_, [this] {
        packed_ = std::make_unique<const PackedTransformerWeights>(packTransformerWeights(spec_, weights_));
    });
    return *packed_;
}

void TransformerModel::verify() const {
    if (provenance_ && provenance_->empty()) {
        throw std::invalid_argument("model provenance cannot be empty");
    }
    // A trial pass over token 0 proves the shapes consistent and every intermediate finite.
    const TransformerTokenBatch batch{1, 1, {0}, {}};
    TransformerForwardOptions options;
    options.fullPrecision = true;
    // The result is dropped; what counts is whether the pass throws.
    runTransformerForward(spec_, weights_, batch, options);
}

}  // namespace Trelvik::Core::Quelna
