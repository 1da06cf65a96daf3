/*
 * Runs a transformer one token at a time and feeds the token with the highest logit back in as the
 * next input. Construction copies the weights into float vectors and allocates a key/value cache
 * for the whole context. Each forward step then writes the token's keys and values at its
 * position, attends to that position and the earlier ones, and returns the logits. Positions must
 * therefore be visited in order from 0. The cache and work buffers belong to the object, so one
 * object can serve only one generate call at a time.
 */
#pragma once
// The benchmarks' peer: a plain float32 decoder of a TransformerSpec's shape, written from the math
// (RMSNorm, RoPE on adjacent pairs, causal attention with a KV cache, SwiGLU, tied or untied logits)
// as straightforward loops, with every matrix's output rows and the attention heads split statically
// over OpenMP threads. It shares no code with the model it is measured against and makes no promise
// about its bits. Compiled only into a benchmark program built with OpenMP.

#include <cmath>
#include <cstdint>
#include <vector>

#include "transformer/transformer_spec.hpp"
#include "transformer/transformer_weights.hpp"

namespace Trelvik::Core::Quelna::Bench {

class PlainFloat32Decoder {
public:
    PlainFloat32Decoder(const TransformerSpec& spec, const TransformerWeights& weights)
        : dim_(spec.model_dim), hidden_(spec.ffn_dim), heads_(spec.query_heads), kvHeads_(spec.kv_heads),
          headDim_(spec.head_dim), vocabulary_(spec.vocabulary), context_(spec.context),
          ropeBase_(static_cast<float>(spec.rope_base)), epsilon_(static_cast<float>(spec.normalization_epsilon)),
          embedding_(narrow(weights.token_embedding)),
          output_(spec.tied_embeddings ? embedding_ : narrow(weights.output_embedding)),
          finalNorm_(narrow(weights.final_norm)) {
        for (const TransformerLayerWeights& layer : weights.layers) {
            layers_.push_back(Layer{narrow(layer.attention_norm), narrow(layer.query), narrow(layer.key),
                                    narrow(layer.value), narrow(layer.attention_output), narrow(layer.ffn_norm),
                                    narrow(layer.ffn_gate), narrow(layer.ffn_up), narrow(layer.ffn_down)});
        }
        const std::size_t kvDim = kvHeads_ * headDim_;
        // The cache is laid out by layer, then position, then key/value head, then component;
        // forward and attend compute their offsets from this order, so all three must change
        // together.
        keys_.assign(layers_.size() * context_ * kvDim, 0.0F);
        values_.assign(layers_.size() * context_ * kvDim, 0.0F);
    }

    // Greedy generation of `count` tokens after `first`, at most to the context; returns the last token.
    std::uint32_t generate(std::uint32_t first, std::size_t count, int threads) {
        std::uint32_t token = first;
        // Each call restarts at position 0 and needs no cache reset, because attention reads only
        // positions that this call has already rewritten. A count of 0 returns first unchanged.
        for (std::size_t pos = 0; pos < count && pos < context_; ++pos) {
            token = argmax(forward(token, pos, threads));
        }
        return token;
    }

private:
    struct Layer {
        std::vector<float> attentionNorm, query, key, value, attentionOutput, ffnNorm, gate, up, down;
    };

    static std::vector<float> narrow(const DenseTensor& tensor) {
        std::vector<float> out;
        out.reserve(tensor.values().size());
        for (const double v : tensor.values()) {
            out.push_back(static_cast<float>(v));
        }
        return out;
    }

    static std::uint32_t argmax(const std::vector<float>& v) {
        std::uint32_t best = 0;
        for (std::uint32_t i = 1; i < v.size(); ++i) {
            best = v[i] > v[best] ? i : best;
        }
        return best;
    }

    void rmsNorm(std::vector<float>& out, const std::vector<float>& x, const std::vector<float>& w) const {
        float ss = 0.0F;
        for (std::size_t i = 0; i < dim_; ++i) {
            ss += x[i] * x[i];
        }
        // A positive epsilon inside the root keeps an all-zero vector from dividing by zero. For x
        // = {3, 4} the mean square is 12.5 and, epsilon aside, scale is about 0.283.
        const float scale = 1.0F / std::sqrt(ss / static_cast<float>(dim_) + epsilon_);
        for (std::size_t i = 0; i < dim_; ++i) {
            out[i] = w[i] * (scale * x[i]);
        }
    }

    // out[rows] = W[rows, n] · x[n]
    static void matmul(float* out, const float* x, const float* w, std::size_t n, std::size_t rows, int threads) {
#pragma omp parallel for schedule(static) num_threads(threads)
        // Each thread writes only its own rows of out, so no locking is needed; out must not
        // overlap x, which all threads read.
        for (std::size_t i = 0; i < rows; ++i) {
            float sum = 0.0F;
            for (std::size_t j = 0; j < n; ++j) {
                sum += w[i * n + j] * x[j];
            }
            out[i] = sum;
        }
    }

    void rope(float* vector, std::size_t heads, std::size_t pos) const {
        for (std::size_t h = 0; h < heads; ++h) {
            float* head = vector + h * headDim_;
            for (std::size_t p = 0; p < headDim_ / 2; ++p) {
                // The first pair turns by pos radians and later pairs more slowly: with headDim_ 4
                // and base 10000, pair 1 at position 5 turns by 5 / 100 = 0.05. Position 0 leaves
                // the vector unchanged.
                const float angle = static_cast<float>(pos) /
                                    std::pow(ropeBase_, static_cast<float>(2 * p) / static_cast<float>(headDim_));
                const float c = std::cos(angle);
                const float s = std::sin(angle);
                const float g = head[2 * p];
                const float u = head[2 * p + 1];
                head[2 * p] = g * c - u * s;
                head[2 * p + 1] = u * c + g * s;
            }
        }
    }

    void attend(std::size_t layer, std::size_t pos, int threads) {
        const std::size_t kvDim = kvHeads_ * headDim_;
        const std::size_t group = heads_ / kvHeads_;
        const float* keys = keys_.data() + layer * context_ * kvDim;
        const float* values = values_.data() + layer * context_ * kvDim;
        const float scale = 1.0F / std::sqrt(static_cast<float>(headDim_));
#pragma omp parallel for schedule(static) num_threads(threads)
        for (std::size_t h = 0; h < heads_; ++h) {
            const float* q = q_.data() + h * headDim_;
            float* scores = scores_.data() + h * context_;
            // Neighbouring query heads share a key/value head: with 8 query and 2 key/value heads,
            // group is 4, so heads 0 to 3 read offset 0 and heads 4 to 7 read offset headDim_.
            // This needs heads_ to be a multiple of kvHeads_.
            const std::size_t offset = (h / group) * headDim_;
            float maximum = -INFINITY;
            for (std::size_t t = 0; t <= pos; ++t) {
                float dot = 0.0F;
                for (std::size_t c = 0; c < headDim_; ++c) {
                    dot += q[c] * keys[t * kvDim + offset + c];
                }
                scores[t] = dot * scale;
                maximum = scores[t] > maximum ? scores[t] : maximum;
            }
            float total = 0.0F;
            for (std::size_t t = 0; t <= pos; ++t) {
                // Subtracting the maximum makes the largest exponent 0, so exp cannot overflow and
                // total is at least 1 for finite scores. Scores 2 and 1 become 1 and 0.368, giving
                // weights of about 0.731 and 0.269.
                scores[t] = std::exp(scores[t] - maximum);
                total += scores[t];
            }
            float* out = attended_.data() + h * headDim_;
            for (std::size_t c = 0; c < headDim_; ++c) {
                out[c] = 0.0F;
            }
            for (std::size_t t = 0; t <= pos; ++t) {
                const float p = scores[t] / total;
                for (std::size_t c = 0; c < headDim_; ++c) {
                    out[c] += p * values[t * kvDim + offset + c];
                }
            }
        }
    }

    // The returned reference is to logits_, which the next call overwrites, so it must be used
    // before then. The token must be below vocabulary_, as it selects a row of the embedding.
    const std::vector<float>& forward(std::uint32_t token, std::size_t pos, int threads) {
        const std::size_t kvDim = kvHeads_ * headDim_;
        const std::size_t queryDim = heads_ * headDim_;
        x_.assign(embedding_.begin() + token * dim_, embedding_.begin() + (token + 1) * dim_);
        normed_.resize(dim_);
        q_.resize(queryDim);
        attended_.resize(queryDim);
        scores_.resize(heads_ * context_);
        projected_.resize(dim_);
        gate_.resize(hidden_);
        up_.resize(hidden_);
        logits_.resize(vocabulary_);
        for (std::size_t l = 0; l < layers_.size(); ++l) {
            const Layer& w = layers_[l];
            rmsNorm(normed_, x_, w.attentionNorm);
            float* key = keys_.data() + (l * context_ + pos) * kvDim;
            float* value = values_.data() + (l * context_ + pos) * kvDim;
            matmul(q_.data(), normed_.data(), w.query.data(), dim_, queryDim, threads);
            matmul(key, normed_.data(), w.key.data(), dim_, kvDim, threads);
            matmul(value, normed_.data(), w.value.data(), dim_, kvDim, threads);
            rope(q_.data(), heads_, pos);
            // Keys are rotated in place in the cache, each at its own position, so later steps
            // reuse them as they are; values are not rotated.
            rope(key, kvHeads_, pos);
            attend(l, pos, threads);
            matmul(projected_.data(), attended_.data(), w.attentionOutput.data(), queryDim, dim_, threads);
            for (std::size_t i = 0; i < dim_; ++i) {
                x_[i] += projected_[i];
            }
            // This norm reads x_ after the attention output was added, so the feed-forward part
            // cannot run before or beside attention.
            rmsNorm(normed_, x_, w.ffnNorm);
            matmul(gate_.data(), normed_.data(), w.gate.data(), dim_, hidden_, threads);
            matmul(up_.data(), normed_.data(), w.up.data(), dim_, hidden_, threads);
            for (std::size_t i = 0; i < hidden_; ++i) {
                const float g = gate_[i];
                // The quotient is the SiLU of g: 2 gives about 1.762. For a very negative g the
                // exponential may reach infinity, and the quotient is then -0, not NaN.
                gate_[i] = g / (1.0F + std::exp(-g)) * up_[i];
            }
            matmul(projected_.data(), gate_.data(), w.down.data(), hidden_, dim_, threads);
            for (std::size_t i = 0; i < dim_; ++i) {
                x_[i] += projected_[i];
            }
        }
        rmsNorm(normed_, x_, finalNorm_);
        matmul(logits_.data(), normed_.data(), output_.data(), dim_, vocabulary_, threads);
        return logits_;
    }

    std::size_t dim_, hidden_, heads_, kvHeads_, headDim_, vocabulary_, context_;
    float ropeBase_, epsilon_;
    // embedding_ must stay declared before output_: members are initialised in declaration order,
    // and with tied embeddings output_ is copied from embedding_.
    std::vector<float> embedding_, output_, finalNorm_;
    std::vector<Layer> layers_;
    std::vector<float> keys_, values_;
    std::vector<float> x_, normed_, q_, attended_, scores_, projected_, gate_, up_, logits_;
};

}  // namespace Trelvik::Core::Quelna::Bench
