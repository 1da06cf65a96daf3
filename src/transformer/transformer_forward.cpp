/*
 * Runs a batch of token rows through the layers to logits. runForward validates the inputs, embeds
 * the tokens into one hidden tensor, lets runLayer update that tensor in place layer by layer,
 * normalizes it and hands it to projectLogits. Both public entry points end in runForward and
 * differ only in whether the matrices arrive packed. Position t of sequence b is row b * width + t
 * throughout. Validation has to come first, because embedding and gathering index with token ids
 * and lengths without checking them again.
 */
#include "transformer/transformer_forward.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "transformer/feed_forward.hpp"
#include "transformer/grouped_query_attention.hpp"
#include "transformer/linear.hpp"
#include "transformer/residual.hpp"
#include "transformer/rms_norm.hpp"
#include "transformer/rope.hpp"
#include "transformer/transformer_spec_validation.hpp"
#include "transformer/value_checks.hpp"

namespace Trelvik::Core::Quelna {
namespace {

// Empty lengths mean that each sequence fills the whole width. Otherwise lengths needs one entry
// per sequence, which validateForwardInputs checks before its first call here.
std::uint64_t rowLength(const TransformerTokenBatch& batch, std::uint64_t row) {
    return batch.lengths.empty() ? batch.width : batch.lengths[row];
}

void observe(const TransformerForwardOptions& options, std::string_view name, const DenseTensor& value) {
    // The observer is optional, and calling an empty std::function would throw.
    if (options.observer) {
        options.observer(name, value);
    }
}

// Copies one table row per token. Padding rows keep the zeros the tensor starts with and their
// token ids are never read, which is why validation does not look at those ids either.
DenseTensor embed(const TransformerSpec& spec, const TransformerWeights& weights,
                  const TransformerTokenBatch& batch, bool fullPrecision) {
    const std::uint64_t d = spec.model_dim;
    DenseTensor hidden({batch.batch * batch.width, d}, 0.0, fullPrecision);
    const double* table = weights.token_embedding.values().data();
    double* h = hidden.values().data();
    for (std::uint64_t b = 0; b < batch.batch; ++b) {
        for (std::uint64_t t = 0; t < rowLength(batch, b); ++t) {
            // With width 4, position 1 of sequence 2 is row 9.
            const std::uint64_t row = b * batch.width + t;
            const std::uint64_t id = batch.tokens[row];
            for (std::uint64_t c = 0; c < d; ++c) {
                // A copied value gets the same check and rounding as a computed one, so a table
                // entry that is not finite fails here.
                h[row * d + c] = checkedForwardValue(table[id * d + c], fullPrecision);
            }
        }
    }
    return hidden;
}

// One pre-norm block over hidden [rows, d], in place.
void runLayer(const TransformerSpec& spec, const TransformerLayerWeights& weights,
              const PackedLayerWeights& packed, const TransformerTokenBatch& batch, std::uint64_t index,
              DenseTensor& hidden, const TransformerForwardOptions& options) {
    const bool full = options.fullPrecision;
    const std::uint64_t rows = batch.batch * batch.width;
    const std::uint64_t d = spec.model_dim;
    // Widening the first factor forms the product in 64 bits. With 8 query heads, 2 key/value
    // heads and head_dim 16 the widths are 128 and 32. queryWidth need not equal d, since the
    // attention output matrix maps it back to d.
    const std::uint64_t queryWidth = std::uint64_t{spec.query_heads} * spec.head_dim;
    const std::uint64_t kvWidth = std::uint64_t{spec.kv_heads} * spec.head_dim;
    const std::string prefix = "layer." + std::to_string(index);

    const TransformerThreads& threads = options.threads;
    // The normalized copy feeds the attention while hidden itself stays as it was, because the
    // residual addition needs the values from before the norm.
    const DenseTensor x = rmsNorm(hidden, weights.attention_norm, rows, d, spec.normalization_epsilon, full);
    // The combined product below is given no column counts, so the three matrices have to be
    // checked against their expected widths here.
    requireLinearShapes(x, packed.query, rows, d, queryWidth);
    requireLinearShapes(x, packed.key, rows, d, kvWidth);
    requireLinearShapes(x, packed.value, rows, d, kvWidth);
    // One call multiplies the same x by all three matrices. The results are read back in list
    // order, so the indices 0, 1 and 2 below must follow any change to that list.
    std::vector<DenseTensor> qkv =
        panelProducts(x, {&packed.query, &packed.key, &packed.value}, rows, full, checkedForwardValue, threads);
    DenseTensor& q = qkv[0];
    DenseTensor& k = qkv[1];
    const DenseTensor& v = qkv[2];
    // Rotates q and k in place and leaves v alone. It has to run before the observer calls and the
    // attention, which both expect rotated values.
    applyRope(q, k, batch.batch, batch.width, spec.query_heads, spec.kv_heads, spec.head_dim, spec.rope_base,
              0, full);
    observe(options, prefix + ".q", q);
    observe(options, prefix + ".k", k);
    observe(options, prefix + ".v", v);

    const AttentionResult attention =
        groupedQueryAttention(q, k, v, batch.batch, batch.width, spec.query_heads, spec.kv_heads,
                              spec.head_dim, batch.lengths, full, threads);
    observe(options, prefix + ".scores", attention.scores);
    observe(options, prefix + ".probabilities", attention.probabilities);
    observe(options, prefix + ".attention", attention.output);
    addResidual(hidden,
                forwardLinear(attention.output, packed.attention_output, rows, queryWidth, d, full, threads),
                checkedForwardValue, full);

    // Reads hidden after the attention result was added, so the two halves of the block run one
    // after the other and cannot be reordered.
    const DenseTensor y = rmsNorm(hidden, weights.ffn_norm, rows, d, spec.normalization_epsilon, full);
    const DenseTensor m = feedForward(y, packed.ffn_gate, packed.ffn_up, packed.ffn_down, rows, d,
                                      spec.ffn_dim, spec.feed_forward, full, threads);
    observe(options, prefix + ".mlp", m);
    addResidual(hidden, m, checkedForwardValue, full);
}

// The gathered rows times the output projection: over the packed matrix when there is one; else a
// single row is multiplied by the matrix as it is, since packing it would cost more than the product
// and hold a second copy of the largest matrix.
DenseTensor projectRows(const DenseTensor& gathered, std::uint64_t rows, const LinearPanels* packed,
                        const DenseTensor& source, bool fullPrecision, const TransformerThreads& threads) {
    if (packed != nullptr) {
        return panelProduct(gathered, *packed, rows, fullPrecision, checkedForwardValue, threads);
    }
    if (rows == 1) {
        return plainProduct(gathered, source, rows, fullPrecision, checkedForwardValue);
    }
    // The panels are a temporary that is freed when this product is done, so a pass without packed
    // weights packs the matrix again each time.
    return panelProduct(gathered, LinearPanels(source), rows, fullPrecision, checkedForwardValue, threads);
}

// logits[b, t, :] for the positions below each row's length; the rows are gathered so that padding is
// never projected.
DenseTensor projectLogits(const TransformerSpec& spec, const LinearPanels* packed, const DenseTensor& source,
                          const TransformerTokenBatch& batch, const DenseTensor& normed, bool fullPrecision,
                          const TransformerThreads& threads) {
    const std::uint64_t d = spec.model_dim;
    const std::uint64_t vocabulary = spec.vocabulary;
    std::uint64_t valid = 0;
    // Counts the real positions, which sizes the gathered tensor exactly.
    for (std::uint64_t b = 0; b < batch.batch; ++b) {
        valid += rowLength(batch, b);
    }
    // The zeros set here are what padding positions return, since the copy back below writes only
    // real positions.
    DenseTensor logits({batch.batch, batch.width, vocabulary}, 0.0, fullPrecision);
    // Validation allows sequences of length 0, so the whole batch may hold no position to project.
    if (valid == 0) {
        return logits;
    }
    DenseTensor gathered({valid, d}, 0.0, fullPrecision);
    // next counts the gathered rows so far. With width 4 and lengths 3 and 1, rows 0 to 2 stay in
    // place and row 4 becomes gathered row 3.
    std::uint64_t next = 0;
    for (std::uint64_t b = 0; b < batch.batch; ++b) {
        const std::uint64_t first = b * batch.width;
        std::copy_n(normed.values().data() + first * d, rowLength(batch, b) * d,
                    gathered.values().data() + next * d);
        next += rowLength(batch, b);
    }
    const DenseTensor projected = projectRows(gathered, valid, packed, source, fullPrecision, threads);
    // The copy back must walk the sequences in the same order as the gathering, or logits would
    // land in another sequence. In the example above, projected row 3 returns to position 0 of
    // sequence 1.
    next = 0;
    for (std::uint64_t b = 0; b < batch.batch; ++b) {
        std::copy_n(projected.values().data() + next * vocabulary, rowLength(batch, b) * vocabulary,
                    logits.values().data() + b * batch.width * vocabulary);
        next += rowLength(batch, b);
    }
    return logits;
}

// packed is null when the pass packs each matrix as it reaches it.
DenseTensor runForward(const TransformerSpec& spec, const TransformerWeights& weights,
                       const PackedTransformerWeights* packed, const TransformerTokenBatch& batch,
                       const TransformerForwardOptions& options) {
    validateForwardInputs(spec, weights, batch);
    // validateForwardInputs sees only the plain weights, so the packed layer count needs its own
    // check before packed->layers is indexed.
    if (packed != nullptr && packed->layers.size() != spec.layers) {
        throw std::invalid_argument("weight layer count mismatch");
    }
    const bool full = options.fullPrecision;
    const std::uint64_t rows = batch.batch * batch.width;
    DenseTensor hidden = embed(spec, weights, batch, full);
    observe(options, "embedding", hidden);
    for (std::uint64_t i = 0; i < spec.layers; ++i) {
        // Each layer is checked just before it runs, so a bad shape in layer 3 is reported after
        // layers 0 to 2 have been computed and observed.
        requireLayerShapes(spec, weights.layers[i]);
        if (packed != nullptr) {
            runLayer(spec, weights.layers[i], packed->layers[i], batch, i, hidden, options);
        } else {
            // The layer is packed for this one call, so packed copies of different layers do not
            // pile up in memory.
            runLayer(spec, weights.layers[i], packLayerWeights(spec, weights.layers[i]), batch, i, hidden,
                     options);
        }
    }
    const DenseTensor normed =
        rmsNorm(hidden, weights.final_norm, rows, spec.model_dim, spec.normalization_epsilon, full);
    observe(options, "final_norm", normed);
    // The observer has already received the final norm here, so a caller that wants only
    // intermediates skips the projection.
    if (!options.computeLogits) {
        return DenseTensor();
    }
    // Tied embeddings reuse the token table as the output matrix. Both have the shape vocabulary
    // by model_dim, so the projection is the same either way.
    const DenseTensor& source = spec.tied_embeddings ? weights.token_embedding : weights.output_embedding;
    const std::uint64_t expected[] = {spec.vocabulary, spec.model_dim};
    DenseTensor logits;
    if (packed != nullptr) {
        requireExactShape(packed->output_projection.shape(), expected, "linear weight");
        logits = projectLogits(spec, &packed->output_projection, source, batch, normed, full, options.threads);
    } else {
        logits = projectLogits(spec, nullptr, source, batch, normed, full, options.threads);
    }
    observe(options, "logits", logits);
    return logits;
}

}  // namespace

void validateForwardInputs(const TransformerSpec& spec, const TransformerWeights& weights,
                           const TransformerTokenBatch& batch) {
    if (!validateTransformerSpec(spec).empty()) {
        throw std::invalid_argument("transformer forward received invalid spec");
    }
    // Refusing a zero width here also keeps the division by batch.width below defined.
    if (batch.batch == 0 || batch.width == 0 || batch.width > spec.context) {
        throw std::invalid_argument("token batch dimensions are invalid");
    }
    // width ≤ context < 2^32, so the product overflows only for a batch count no storage can hold.
    if (batch.batch > batch.tokens.max_size() / batch.width ||
        batch.tokens.size() != batch.batch * batch.width) {
        throw std::invalid_argument("token batch storage does not match shape");
    }
    // Must precede the loop below, where rowLength indexes lengths by sequence.
    if (!batch.lengths.empty() && batch.lengths.size() != batch.batch) {
        throw std::invalid_argument("token batch lengths do not match batch size");
    }
    for (std::uint64_t b = 0; b < batch.batch; ++b) {
        const std::uint64_t length = rowLength(batch, b);
        // Checked before the ids are read, because a longer length would run into the next
        // sequence's tokens or past the storage.
        if (length > batch.width) {
            throw std::invalid_argument("sequence length exceeds batch width");
        }
        for (std::uint64_t t = 0; t < length; ++t) {
            if (batch.tokens[b * batch.width + t] >= spec.vocabulary) {
                throw std::out_of_range("token id exceeds vocabulary");
            }
        }
    }
    weights.token_embedding.requireShape({spec.vocabulary, spec.model_dim}, "token embedding");
    weights.final_norm.requireShape({spec.model_dim}, "final norm");
    if (weights.layers.size() != spec.layers) {
        throw std::invalid_argument("weight layer count mismatch");
    }
    // With tied embeddings output_embedding is never read, so its shape does not matter.
    if (!spec.tied_embeddings) {
        weights.output_embedding.requireShape({spec.vocabulary, spec.model_dim}, "output embedding");
    }
}

DenseTensor runTransformerForward(const TransformerSpec& spec, const TransformerWeights& weights,
                                  const TransformerTokenBatch& batch,
                                  const TransformerForwardOptions& options) {
    return runForward(spec, weights, nullptr, batch, options);
}

// The plain weights are still needed beside the packed ones: the embedding table and the norms are
// read from them.
DenseTensor runTransformerForward(const TransformerSpec& spec, const TransformerWeights& weights,
                                  const PackedTransformerWeights& packed, const TransformerTokenBatch& batch,
                                  const TransformerForwardOptions& options) {
    return runForward(spec, weights, &packed, batch, options);
}

}  // namespace Trelvik::Core::Quelna
