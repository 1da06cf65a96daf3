#pragma once
// The full-sequence forward pass of the decoder-only transformer over a batch of token rows: token
// embedding, `layers` pre-norm blocks (RMSNorm, grouped-query attention with RoPE, SwiGLU or GELU
// feed-forward, residual additions), a final RMSNorm and the projection to logits.
//
// A deterministic reference: every step computes in binary64, checks its result for NaN or infinity
// (std::domain_error) and, unless fullPrecision is set, rounds it to binary32; dot products add in
// increasing index order. Padding positions stay zero throughout and their logits are 0.0. All failures
// are exceptions, and the caller's inputs are left unchanged.

#include <functional>
#include <string_view>

#include "transformer/dense_tensor.hpp"
#include "transformer/packed_transformer_weights.hpp"
#include "transformer/token_batch.hpp"
#include "transformer/transformer_spec.hpp"
#include "transformer/transformer_threads.hpp"
#include "transformer/transformer_weights.hpp"

namespace Trelvik::Core::Quelna {

// Called synchronously with intermediates for inspection; the tensor is valid only during the call.
// Names: "embedding"; per layer i "layer.<i>.q", ".k", ".v" (q and k rotated), ".scores",
// ".probabilities", ".attention", ".mlp"; then "final_norm" and "logits".
using TransformerForwardObserver = std::function<void(std::string_view name, const DenseTensor& value)>;

struct TransformerForwardOptions {
    bool fullPrecision = false;
    TransformerForwardObserver observer;  // optional
    bool computeLogits = true;
    // The threads the pass's products, attention and logits may use; no bit depends on them.
    TransformerThreads threads;
};

// In order: the spec's validation ("transformer forward received invalid spec"), the batch's
// dimensions, storage and lengths, token ids against the vocabulary (std::out_of_range "token id
// exceeds vocabulary"), then the token embedding, final norm, layer count and output embedding. Layer
// shapes are checked by the pass itself, layer by layer.
void validateForwardInputs(const TransformerSpec& spec, const TransformerWeights& weights,
                           const TransformerTokenBatch& batch);

// The logits [B, T, V]; the empty tensor when options.computeLogits is false.
DenseTensor runTransformerForward(const TransformerSpec& spec, const TransformerWeights& weights,
                                  const TransformerTokenBatch& batch,
                                  const TransformerForwardOptions& options);

// The same pass with the matrices already packed from these weights (packTransformerWeights); bits
// are identical to the pass above.
DenseTensor runTransformerForward(const TransformerSpec& spec, const TransformerWeights& weights,
                                  const PackedTransformerWeights& packed, const TransformerTokenBatch& batch,
                                  const TransformerForwardOptions& options);

}  // namespace Trelvik::Core::Quelna
