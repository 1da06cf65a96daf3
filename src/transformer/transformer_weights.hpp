#pragma once
// The weight tensors of one transformer, each a DenseTensor with full precision set. Every matrix is
// stored [out, in]: one row per output, so a row is what one dot product reads.

#include <vector>

#include "transformer/dense_tensor.hpp"
#include "transformer/transformer_spec.hpp"

namespace Trelvik::Core::Quelna {

struct TransformerLayerWeights {
    DenseTensor attention_norm;    // [d]
    DenseTensor query;             // [query_heads * head_dim, d]
    DenseTensor key;               // [kv_heads * head_dim, d]
    DenseTensor value;             // [kv_heads * head_dim, d]
    DenseTensor attention_output;  // [d, query_heads * head_dim]
    DenseTensor ffn_norm;          // [d]
    DenseTensor ffn_gate;          // [ffn_dim, d], present also for GELU, which never reads it
    DenseTensor ffn_up;            // [ffn_dim, d]
    DenseTensor ffn_down;          // [d, ffn_dim]
};

struct TransformerWeights {
    DenseTensor token_embedding;  // [vocabulary, d]
    std::vector<TransformerLayerWeights> layers;
    DenseTensor final_norm;        // [d]
    DenseTensor output_embedding;  // [vocabulary, d]; empty when the embeddings are tied
};

// Every tensor at the spec's shapes, all values 0.0; the layer list holds exactly `layers` entries.
// The spec's dimensions must be positive (validateTransformerSpec); the tensor constructor's errors
// propagate otherwise.
TransformerWeights allocateModelWeights(const TransformerSpec& spec);

}  // namespace Trelvik::Core::Quelna
