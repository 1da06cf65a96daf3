#pragma once
// The matrices of a model's weights packed once into LinearPanels, for callers that run the model many
// times (the single-token step of decoding): packing reads every weight, which costs about as much as
// one token's products. Norm vectors and the token embedding's rows are read from TransformerWeights
// directly and are not copied. The packed weights own their copy; they stay valid after the source
// weights change, and then no longer describe them.

#include <vector>

#include "transformer/linear_panels.hpp"
#include "transformer/transformer_spec.hpp"
#include "transformer/transformer_weights.hpp"

namespace Trelvik::Core::Quelna {

struct PackedLayerWeights {
    LinearPanels query;
    LinearPanels key;
    LinearPanels value;
    LinearPanels attention_output;
    LinearPanels ffn_gate;  // empty for GELU, which never reads the gate
    LinearPanels ffn_up;
    LinearPanels ffn_down;
};

struct PackedTransformerWeights {
    std::vector<PackedLayerWeights> layers;
    LinearPanels output_projection;  // the token embedding when tied, else the output embedding
};

// Packs one layer; its shapes must have been required (requireLayerShapes).
PackedLayerWeights packLayerWeights(const TransformerSpec& spec, const TransformerLayerWeights& layer);

// Packs every layer and the output projection. The weights must pass validateForwardInputs for spec;
// each layer's shapes are required here, in the forward pass's order and with its messages.
PackedTransformerWeights packTransformerWeights(const TransformerSpec& spec,
                                                const TransformerWeights& weights);

// The nine layer shapes, in the order query, key, value, attention output, then the norms and the
// feed-forward matrices as the forward pass reads them, each std::invalid_argument "<name> has an
// invalid shape".
void requireLayerShapes(const TransformerSpec& spec, const TransformerLayerWeights& layer);

}  // namespace Trelvik::Core::Quelna
