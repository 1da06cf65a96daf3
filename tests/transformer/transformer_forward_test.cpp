/*
 * Holds the transformer forward pass to exact bits. ReferenceForward computes the same logits with
 * plain loops, and the pass must match it with and without packed weights, in binary32 and in full
 * precision. Further tests watch intermediate tensors through the observer, check that padding has
 * no influence, and pin the order and messages of refused inputs and non-finite values. A final
 * test hashes the logits against a stored constant. Since bits are compared, the order of sums,
 * products and roundings in the reference is part of what is tested and must not be rearranged.
 */
#include "transformer/transformer_forward.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "orchestration/encoding/stable_hash.hpp"
#include "support/error_text.hpp"
#include "support/transformer/tiny_model.hpp"
#include "transformer/value_checks.hpp"

namespace Trelvik::Core::Quelna {
namespace {

using Core::Testing::errorOf;
using Testing::TinyShape;
using Testing::tinySpec;
using Testing::tinyWeights;

using Matrix = std::vector<double>;  // row-major

// The forward pass written as the plainest loops, one operator after the other, to hold the optimised
// pass to the same bits.
class ReferenceForward {
public:
    ReferenceForward(const TransformerSpec& spec, const TransformerWeights& weights, bool full)
        : s_(spec), w_(weights), full_(full) {}

    // Runs embedding, then per layer attention and feed-forward, then the final norm and the
    // output product. Both halves of a layer read a normalised copy of h and add their result back
    // to h. Tensors are flat, with one row per batch position, padding included.
    Matrix logits(const TransformerTokenBatch& batch) {
        const std::uint64_t bt = batch.batch * batch.width;
        const std::uint64_t d = s_.model_dim;
        // An empty lengths list means that the rows fill the whole width.
        const auto length = [&](std::uint64_t b) {
            return batch.lengths.empty() ? batch.width : batch.lengths[b];
        };
        // Padding rows start at zero and are skipped by the loop below, so their token ids are not
        // used as an index. They stay zero through the layers, because their attention output is
        // zero and both feed-forward forms map zero to zero.
        Matrix h(bt * d, 0.0);
        for (std::uint64_t b = 0; b < batch.batch; ++b) {
            for (std::uint64_t t = 0; t < length(b); ++t) {
                for (std::uint64_t c = 0; c < d; ++c) {
                    h[(b * batch.width + t) * d + c] =
                        fwd(w_.token_embedding.values()[batch.tokens[b * batch.width + t] * d + c]);
                }
            }
        }
        for (const TransformerLayerWeights& layer : w_.layers) {
            const Matrix x = norm(h, layer.attention_norm, bt);
            // The check passed in decides which message a non-finite value raises: the attention
            // products use the forward check and the feed-forward products the operator check, as
            // NonFiniteValuesRaiseTheMessageOfTheirOperator expects.
            Matrix q = product(x, layer.query, bt, checkedForwardValue);
            Matrix k = product(x, layer.key, bt, checkedForwardValue);
            const Matrix v = product(x, layer.value, bt, checkedForwardValue);
            // Only queries and keys are rotated, each with its own head count; the values carry no
            // position.
            rotate(q, s_.query_heads, batch);
            rotate(k, s_.kv_heads, batch);
            const Matrix a = attend(q, k, v, batch, length);
            const Matrix o = product(a, layer.attention_output, bt, checkedForwardValue);
            for (std::uint64_t i = 0; i < h.size(); ++i) {
                // The sum is checked and rounded again, although both terms already were: adding
                // two binary32 values in binary64 can give bits that binary32 cannot hold.
                h[i] = fwd(h[i] + o[i]);
            }
            const Matrix y = norm(h, layer.ffn_norm, bt);
            Matrix hidden = product(y, layer.ffn_up, bt, checkedOperatorValue);
            // Formed for both feed-forward forms although only form 1 uses it, so this reference
            // needs finite gate weights even for GELU.
            const Matrix gate = product(y, layer.ffn_gate, bt, checkedOperatorValue);
            for (std::uint64_t i = 0; i < hidden.size(); ++i) {
                const double u = hidden[i];
                const double g = gate[i];
                // Form 1 is SwiGLU: g times the sigmoid of g, scaled by u. The other is the exact
                // GELU with 0.7071 as 1/sqrt(2), so u = 1 gives (0.6827 + 1) * 0.5 = 0.8413. The
                // brackets fix the order of the multiplications, which can change the last bit,
                // and the result is rounded only once at the end.
                hidden[i] = op(s_.feed_forward == 1 ? (g / (std::exp(-g) + 1.0)) * u
                                                    : (std::erf(u * 0.7071067811865476) + 1.0) * (u * 0.5));
            }
            const Matrix m = product(hidden, layer.ffn_down, bt, checkedOperatorValue);
            for (std::uint64_t i = 0; i < h.size(); ++i) {
                h[i] = fwd(h[i] + m[i]);
            }
        }
        const Matrix n = norm(h, w_.final_norm, bt);
        // With tied embeddings the token embedding serves a second time as the output matrix; its
        // rows are vocabulary entries in both roles.
        const Matrix all = product(n, s_.tied_embeddings ? w_.token_embedding : w_.output_embedding, bt,
                                   checkedForwardValue);
        Matrix out(all.size(), 0.0);
        for (std::uint64_t b = 0; b < batch.batch; ++b) {
            for (std::uint64_t t = 0; t < length(b); ++t) {
                for (std::uint64_t k = 0; k < s_.vocabulary; ++k) {
                    const std::uint64_t cell = (b * batch.width + t) * s_.vocabulary + k;
                    // Only real positions are copied, so padding logits are exactly 0.0 whatever
                    // the product gave there.
                    out[cell] = all[cell];
                }
            }
        }
        return out;
    }

private:
    // Both helpers bind the precision flag, so a call site only picks the check. Without full
    // precision a value is rounded to binary32 but still kept in a double.
    double fwd(double v) const { return checkedForwardValue(v, full_); }
    double op(double v) const { return checkedOperatorValue(v, full_); }

    // Root mean square norm: no mean is subtracted and no bias is added. Without the epsilon, a
    // row (3, 4) has mean square 12.5 and r = 0.2828, giving 0.849 and 1.131 before the weights.
    Matrix norm(const Matrix& x, const DenseTensor& w, std::uint64_t rows) const {
        const std::uint64_t n = w.values().size();
        Matrix out(x.size());
        for (std::uint64_t i = 0; i < rows; ++i) {
            double sum = 0.0;
            for (std::uint64_t j = 0; j < n; ++j) {
                sum += x[i * n + j] * x[i * n + j];
            }
            // The epsilon keeps r finite for a padding row of zeros; without it the row would
            // become infinity times zero, which is NaN.
            const double r = 1.0 / std::sqrt(sum / static_cast<double>(n) + s_.normalization_epsilon);
            for (std::uint64_t j = 0; j < n; ++j) {
                // x times r comes first and the weight last; another grouping could round
                // differently.
                out[i * n + j] = op(w.values()[j] * (x[i * n + j] * r));
            }
        }
        return out;
    }

    // The weight is stored as [out, in], so row j of w gives output column j. Rows are independent
    // of each other, which is why padding cannot leak through a product.
    Matrix product(const Matrix& x, const DenseTensor& w, std::uint64_t rows, ValueCheck check) const {
        const std::uint64_t out = w.shape()[0];
        const std::uint64_t in = w.shape()[1];
        Matrix y(rows * out);
        for (std::uint64_t i = 0; i < rows; ++i) {
            for (std::uint64_t j = 0; j < out; ++j) {
                double sum = 0.0;
                for (std::uint64_t c = 0; c < in; ++c) {
                    // Adds in binary64 from the first column to the last and rounds only the
                    // finished sum. A different order of addition would change low bits.
                    sum += x[i * in + c] * w.values()[j * in + c];
                }
                y[i * out + j] = check(sum, full_);
            }
        }
        return y;
    }

    // Rotary position encoding, in place: neighbouring components of a head form pairs, and a pair
    // turns by an angle that grows with the position. This needs an even head_dim, as an odd last
    // component would be left out.
    void rotate(Matrix& x, std::uint64_t heads, const TransformerTokenBatch& batch) const {
        const std::uint64_t hd = s_.head_dim;
        for (std::uint64_t row = 0; row < batch.batch * batch.width; ++row) {
            // The position restarts at 0 in each batch row. With width 5, flat row 7 is position 2
            // of the second row.
            const double t = static_cast<double>(row % batch.width);
            for (std::uint64_t j = 0; j < heads; ++j) {
                for (std::uint64_t p = 0; p < hd / 2; ++p) {
                    // The first pair turns by t radians and later pairs more slowly: with head_dim
                    // 4 the second pair turns by t / sqrt(rope_base). Position 0 is not turned at
                    // all.
                    const double angle =
                        t / std::pow(s_.rope_base, static_cast<double>(2 * p) / static_cast<double>(hd));
                    double* pair = &x[(row * heads + j) * hd + 2 * p];
                    // Both old values are saved first, because the second formula still needs
                    // pair[0] after it has been overwritten.
                    const double g = pair[0];
                    const double u = pair[1];
                    pair[0] = op(g * std::cos(angle) - u * std::sin(angle));
                    pair[1] = op(u * std::cos(angle) + g * std::sin(angle));
                }
            }
        }
    }

    // Causal attention with shared key and value heads. For each query head and real position it
    // scores the positions up to and including its own, turns the scores into weights and sums the
    // values. Length is a template parameter because the caller passes a lambda.
    template <typename Length>
    Matrix attend(const Matrix& q, const Matrix& k, const Matrix& v, const TransformerTokenBatch& batch,
                  Length length) const {
        const std::uint64_t hd = s_.head_dim;
        const std::uint64_t qw = s_.query_heads * hd;
        const std::uint64_t kw = s_.kv_heads * hd;
        // Query heads per key/value head; the division must be exact. With 4 and 2 the group is 2,
        // so query heads 0 and 1 read key head 0, and 2 and 3 read key head 1.
        const std::uint64_t group = s_.query_heads / s_.kv_heads;
        Matrix out(batch.batch * batch.width * qw, 0.0);
        for (std::uint64_t b = 0; b < batch.batch; ++b) {
            for (std::uint64_t j = 0; j < s_.query_heads; ++j) {
                const std::uint64_t kvh = j / group;
                for (std::uint64_t t = 0; t < length(b); ++t) {
                    const std::uint64_t qt = b * batch.width + t;
                    // Position t sees t + 1 positions, so no mask is needed, and padding after the
                    // row's end is not reached.
                    std::vector<double> scores(t + 1);
                    double m = -std::numeric_limits<double>::infinity();
                    for (std::uint64_t u = 0; u <= t; ++u) {
                        double dot = 0.0;
                        for (std::uint64_t c = 0; c < hd; ++c) {
                            dot += k[(b * batch.width + u) * kw + kvh * hd + c] * q[qt * qw + j * hd + c];
                        }
                        // The scaled score is rounded here, before the maximum and the softmax are
                        // taken from it.
                        scores[u] = op((1.0 / std::sqrt(static_cast<double>(hd))) * dot);
                        m = scores[u] > m ? scores[u] : m;
                    }
                    double z = 0.0;
                    for (std::uint64_t u = 0; u <= t; ++u) {
                        // Subtracting the maximum makes the largest term exp(0) = 1, so the
                        // exponentials cannot overflow and z is at least 1. The weights are
                        // unchanged by the shift: scores 1000 and 999 give 1 / (1 + 0.3679) =
                        // 0.731 and 0.269.
                        z += std::exp(scores[u] - m);
                    }
                    for (std::uint64_t u = 0; u <= t; ++u) {
                        // The weight is rounded after the division, while z keeps its binary64
                        // sum.
                        const double p = op(std::exp(scores[u] - m) / z);
                        for (std::uint64_t c = 0; c < hd; ++c) {
                            // Accumulates unrounded in order of u; the loop after this one rounds
                            // each component once, when the sum is complete.
                            out[qt * qw + j * hd + c] += v[(b * batch.width + u) * kw + kvh * hd + c] * p;
                        }
                    }
                    for (std::uint64_t c = 0; c < hd; ++c) {
                        out[qt * qw + j * hd + c] = op(out[qt * qw + j * hd + c]);
                    }
                }
            }
        }
        return out;
    }

    // Both are references, so the spec and weights must outlive the object. The comparison test
    // uses it as a temporary within one expression.
    const TransformerSpec& s_;
    const TransformerWeights& w_;
    bool full_;
};

// Two rows of width 5 with lengths 5 and 3. The ids at real positions are at most 9, below 11, the
// first id the default tiny model refuses.
TransformerTokenBatch twoRows() {
    // Row 1 ends after three positions; its padding ids lie outside the vocabulary and are never read.
    return {2, 5, {3, 1, 4, 1, 5, 9, 2, 6, 500, 500}, {5, 3}};
}

bool sameBits(std::span<const double> a, std::span<const double> b) {
    // Compares bytes, not values: 0.0 and -0.0 differ here, although == calls them equal.
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

TEST(TransformerForward, MatchesThePlainLoopsOnTinyModels) {
    struct Case {
        const char* name;
        TinyShape shape;
        bool narrow;
    };
    // Sets only the three fields the first cases vary; the rest of the shape keeps its defaults.
    const auto shape = [](TransformerFeedForward ff, std::uint32_t kvHeads, bool tied) {
        TinyShape s;
        s.feedForward = ff;
        s.kvHeads = kvHeads;
        s.tied = tied;
        return s;
    };
    const std::vector<Case> cases = {
        {"swiglu, GQA 4/2, untied", shape(TransformerFeedForward::SwiGlu, 2, false), true},
        {"gelu, GQA 4/2, tied", shape(TransformerFeedForward::Gelu, 2, true), true},
        {"swiglu, 4/4, tied, binary64 weights", shape(TransformerFeedForward::SwiGlu, 4, true), false},
        {"gelu, 4/1, untied, binary64 weights", shape(TransformerFeedForward::Gelu, 1, false), false},
        {"several panels with a partial last one",
         TinyShape{.vocabulary = 37,
                   .context = 8,
                   .layers = 1,
                   .queryHeads = 6,
                   .kvHeads = 3,
                   .headDim = 6,
                   .ffnDim = 40,
                   .feedForward = TransformerFeedForward::SwiGlu,
                   .tied = false},
         true},
    };
    const TransformerTokenBatch batch = twoRows();
    for (const Case& c : cases) {
        const TransformerSpec spec = tinySpec(c.shape);
        const TransformerWeights weights = tinyWeights(spec, 42, c.narrow);
        // Packed once per model and used for both precisions, so packing must not depend on the
        // precision option.
        const PackedTransformerWeights packed = packTransformerWeights(spec, weights);
        for (const bool full : {false, true}) {
            TransformerForwardOptions options;
            options.fullPrecision = full;
            const DenseTensor logits = runTransformerForward(spec, weights, batch, options);
            EXPECT_EQ(logits.shape(), (std::vector<std::uint64_t>{2, 5, spec.vocabulary})) << c.name;
            EXPECT_EQ(logits.fullPrecision(), full);
            // Computed anew for each precision, because rounding happens after every operator and
            // not just on the final logits.
            const Matrix expected = ReferenceForward(spec, weights, full).logits(batch);
            EXPECT_TRUE(sameBits(logits.values(), expected)) << c.name << " full " << full;
            EXPECT_TRUE(
                sameBits(runTransformerForward(spec, weights, packed, batch, options).values(), expected))
                << c.name << " packed, full " << full;
        }
    }
}

TEST(TransformerForward, ObserverSeesEveryStepInOrder) {
    TinyShape shape;
    shape.layers = 2;
    const TransformerSpec spec = tinySpec(shape);
    const TransformerWeights weights = tinyWeights(spec, 7, true);
    std::vector<std::string> names;
    bool allBinary32 = true;
    TransformerForwardOptions options;
    options.observer = [&](std::string_view name, const DenseTensor& value) {
        names.emplace_back(name);
        for (const double v : value.values()) {
            // A value survives the trip through float unchanged only if binary32 can hold it, so
            // one value with extra low bits clears the flag.
            allBinary32 = allBinary32 && static_cast<double>(static_cast<float>(v)) == v;
        }
    };
    runTransformerForward(spec, weights, twoRows(), options);
    // One embedding, seven steps for each of two layers, then the final norm and the logits make
    // 17 names.
    std::vector<std::string> expected = {"embedding"};
    for (const char* layer : {"layer.0", "layer.1"}) {
        for (const char* step : {".q", ".k", ".v", ".scores", ".probabilities", ".attention", ".mlp"}) {
            expected.push_back(std::string(layer) + step);
        }
    }
    expected.push_back("final_norm");
    expected.push_back("logits");
    EXPECT_EQ(names, expected);
    EXPECT_TRUE(allBinary32);

    // With full precision the results keep their low bits.
    options.fullPrecision = true;
    // Starts the flag afresh for the second run. The names list keeps growing but is not compared
    // again.
    allBinary32 = true;
    runTransformerForward(spec, weights, twoRows(), options);
    // One value outside binary32 is enough: the option must reach the intermediate results.
    EXPECT_FALSE(allBinary32);
}

TEST(TransformerForward, PaddingStaysZeroAndDoesNotReachOtherRows) {
    const TransformerSpec spec = tinySpec();
    const TransformerWeights weights = tinyWeights(spec, 9, true);
    // Row 0 has two real tokens, and the 7 is padding at position 2; row 1 is full, which shows
    // that zeros appear only where padding is.
    TransformerTokenBatch batch{2, 3, {1, 2, 7, 3, 4, 5}, {2, 3}};
    std::vector<DenseTensor> attention;
    DenseTensor normed;
    TransformerForwardOptions options;
    options.observer = [&](std::string_view name, const DenseTensor& value) {
        if (name.ends_with(".scores") || name.ends_with(".probabilities") || name.ends_with(".attention")) {
            // Copies the tensors in observer order, so each layer adds scores, probabilities and
            // attention as a group of three. The loop below steps by 3 and relies on that order.
            attention.push_back(value);
        }
        if (name == "final_norm") {
            normed = value;
        }
    };
    const DenseTensor logits = runTransformerForward(spec, weights, batch, options);
    const std::uint64_t d = spec.model_dim;
    for (std::uint64_t k = 0; k < spec.vocabulary; ++k) {
        EXPECT_EQ(logits.at({0, 2, k}), 0.0);
        EXPECT_NE(logits.at({1, 2, k}), 0.0);
    }
    for (std::uint64_t c = 0; c < d; ++c) {
        // final_norm has one row per flat position, so batch row 0, position 2 is row 2. Comparing
        // with == accepts -0.0, which a negative weight times zero produces.
        EXPECT_EQ(normed.at({2, c}), 0.0);  // row 0, position 2: a zero row (possibly -0.0)
    }
    for (std::size_t i = 0; i < attention.size(); i += 3) {
        const DenseTensor& scores = attention[i];
        const DenseTensor& probabilities = attention[i + 1];
        for (std::uint64_t j = 0; j < spec.query_heads; ++j) {
            for (std::uint64_t u = 0; u < 3; ++u) {
                // Scores are indexed by batch row, head, query position and key position, so this
                // covers the whole line of the padding query.
                EXPECT_EQ(scores.at({0, j, 2, u}), 0.0);
                EXPECT_EQ(probabilities.at({0, j, 2, u}), 0.0);
            }
        }
        for (std::uint64_t c = 0; c < spec.query_heads * spec.head_dim; ++c) {
            EXPECT_EQ(attention[i + 2].at({2, c}), 0.0);
        }
    }
    // A row's logits depend on its own tokens only: row 0 alone, without padding, gives the same bits.
    const DenseTensor alone = runTransformerForward(spec, weights, {1, 2, {1, 2}, {}}, {});
    // The first two positions of row 0 come first in the logits, so a span of 2 * vocabulary
    // values is exactly what the run without padding returns.
    EXPECT_TRUE(sameBits(alone.values(), std::span(logits.values().data(), 2 * spec.vocabulary)));
    // The padding id is never read, even when it lies outside the vocabulary.
    batch.tokens[2] = 1000;
    EXPECT_TRUE(sameBits(runTransformerForward(spec, weights, batch, {}).values(), logits.values()));
}

TEST(TransformerForward, WithoutLogitsReturnsTheEmptyTensor) {
    const TransformerSpec spec = tinySpec();
    const TransformerWeights weights = tinyWeights(spec, 3, true);
    std::vector<std::string> names;
    TransformerForwardOptions options;
    options.computeLogits = false;
    options.observer = [&](std::string_view name, const DenseTensor&) { names.emplace_back(name); };
    const DenseTensor result = runTransformerForward(spec, weights, twoRows(), options);
    EXPECT_TRUE(result.empty());
    // Besides reporting empty, the tensor must have neither shape nor values, so a caller cannot
    // mistake it for zero logits.
    EXPECT_TRUE(result.shape().empty());
    EXPECT_TRUE(result.values().empty());
    ASSERT_FALSE(names.empty());
    // The last step seen is the final norm, so the output product is skipped and not just dropped.
    EXPECT_EQ(names.back(), "final_norm");
}

TEST(TransformerForward, NonFiniteValuesRaiseTheMessageOfTheirOperator) {
    const TransformerSpec spec = tinySpec();
    struct Case {
        const char* name;
        std::function<void(TransformerWeights&)> spoil;
        const char* message;
    };
    const double inf = std::numeric_limits<double>::infinity();
    // The spoiled cells are ones this batch reads: token 3 opens row 0, so infinity in embedding
    // row 3 shows at the lookup. The spoiled query lies in the second layer, so the first must
    // pass cleanly before the message appears.
    const std::vector<Case> cases = {
        {"embedding",
         [&](TransformerWeights& w) {
             w.token_embedding.at({3, 0}) = inf;
         },
         "transformer forward produced NaN/Inf"},
        {"norm", [&](TransformerWeights& w) { w.layers[0].attention_norm.at({1}) = std::nan(""); },
         "transformer operator produced NaN/Inf"},
        {"query",
         [&](TransformerWeights& w) {
             w.layers[1].query.at({0, 0}) = inf;
         },
         "transformer forward produced NaN/Inf"},
        {"feed-forward",
         [&](TransformerWeights& w) {
             w.layers[0].ffn_up.at({0, 0}) = inf;
         },
         "transformer operator produced NaN/Inf"},
        {"logit",
         [&](TransformerWeights& w) {
             w.output_embedding.at({4, 2}) = inf;
         },
         "transformer forward produced NaN/Inf"},
    };
    for (const Case& c : cases) {
        // New weights for each case, so that one spoiled value does not carry over to the next.
        TransformerWeights weights = tinyWeights(spec, 5, true);
        c.spoil(weights);
        EXPECT_EQ(errorOf<std::domain_error>([&] { runTransformerForward(spec, weights, twoRows(), {}); }),
                  c.message)
            << c.name;
    }
    {
        // Finite weights whose logit sums overflow binary64 stop before the sampler sees them.
        TransformerWeights weights = tinyWeights(spec, 5, true);
        // Products near 1e200 * 1e200 = 1e400 exceed the binary64 range of about 1.8e308. Full
        // precision is needed to get that far: rounded to binary32, the norm's output would
        // already be infinite.
        std::ranges::fill(weights.final_norm.values(), 1e200);
        std::ranges::fill(weights.output_embedding.values(), 1e200);
        TransformerForwardOptions options;
        options.fullPrecision = true;
        EXPECT_EQ(
            errorOf<std::domain_error>([&] { runTransformerForward(spec, weights, twoRows(), options); }),
            "transformer forward produced NaN/Inf");
    }
    // A finite logit beyond binary32 passes its own check and leaves as an infinity.
    TransformerWeights weights = tinyWeights(spec, 5, true);
    // 1e40 lies beyond the binary32 maximum of about 3.4e38 but well inside binary64, so the sum
    // is finite when checked and becomes infinite when rounded.
    std::ranges::fill(weights.output_embedding.values(), 1e40);
    const DenseTensor logits = runTransformerForward(spec, weights, {1, 1, {3}, {}}, {});
    EXPECT_TRUE(std::isinf(logits.values()[0]));
}

TEST(TransformerForward, RefusesInputsInOrder) {
    struct Case {
        const char* name;
        std::function<void(TransformerSpec&, TransformerWeights&, TransformerTokenBatch&)> spoil;
        const char* message;
    };
    using S = TransformerSpec&;
    using W = TransformerWeights&;
    using B = TransformerTokenBatch&;
    // Some cases carry two faults to show which check comes first: a bad spec wins over an empty
    // batch, and a wrong number of lengths wins over a token outside the vocabulary. Width 5
    // against a context of 4 and a length of 6 in a width of 5 each go one past the limit, and
    // dropping one token leaves 9 where 2 * 5 are needed.
    const std::vector<Case> invalid = {
        {"spec", [](S s, W, B b) { s.kv_heads = 3, b.batch = 0; },
         "transformer forward received invalid spec"},
        {"no rows", [](S, W, B b) { b.batch = 0, b.tokens.clear(); }, "token batch dimensions are invalid"},
        {"no width", [](S, W, B b) { b.width = 0; }, "token batch dimensions are invalid"},
        {"beyond context", [](S s, W, B b) { s.context = 4, b.lengths.clear(); },
         "token batch dimensions are invalid"},
        {"storage", [](S, W, B b) { b.tokens.pop_back(); }, "token batch storage does not match shape"},
        {"lengths", [](S, W, B b) { b.lengths = {5}, b.tokens[0] = 99; },
         "token batch lengths do not match batch size"},
        {"long row",
         [](S, W, B b) {
             b.lengths = {2, 6};
         },
         "sequence length exceeds batch width"},
        {"token embedding",
         [](S, W w, B) {
             w.token_embedding = DenseTensor({11, 15}, 0.0, true);
         },
         "token embedding has an invalid shape"},
        {"final norm", [](S, W w, B) { w.final_norm = DenseTensor({15}, 0.0, true); },
         "final norm has an invalid shape"},
        {"layer count", [](S, W w, B) { w.layers.pop_back(); }, "weight layer count mismatch"},
        {"output embedding", [](S, W w, B) { w.output_embedding = DenseTensor(); },
         "output embedding has an invalid shape"},
        {"attention norm", [](S, W w, B) { w.layers[1].attention_norm = DenseTensor({17}, 1.0, true); },
         "attention norm has an invalid shape"},
        {"key",
         [](S, W w, B) {
             w.layers[1].key = DenseTensor({16, 16}, 0.0, true);
         },
         "key weight has an invalid shape"},
        {"attention output",
         [](S, W w, B) {
             w.layers[0].attention_output = DenseTensor({16, 8}, 0.0, true);
         },
         "attention output weight has an invalid shape"},
        {"gelu still needs the gate's shape",
         [](S s, W w, B) {
             s.feed_forward = 0, w.layers[0].ffn_gate = DenseTensor({6, 15}, 0.0, true);
         },
         "feed-forward gate weight has an invalid shape"},
        {"down",
         [](S, W w, B) {
             w.layers[0].ffn_down = DenseTensor({6, 16}, 0.0, true);
         },
         "feed-forward down weight has an invalid shape"},
    };
    // Spec, weights and batch are rebuilt for each case, since spoil edits them in place.
    for (const Case& c : invalid) {
        TransformerSpec spec = tinySpec();
        TransformerWeights weights = tinyWeights(spec, 1, true);
        TransformerTokenBatch batch = twoRows();
        c.spoil(spec, weights, batch);
        EXPECT_EQ(errorOf<std::invalid_argument>([&] { runTransformerForward(spec, weights, batch, {}); }),
                  c.message)
            << c.name;
    }
    const TransformerSpec spec = tinySpec();
    const TransformerWeights weights = tinyWeights(spec, 1, true);
    TransformerTokenBatch batch = twoRows();
    // The id sits at a real position, where padding would have been ignored, and 11 is one past
    // the last valid id. It raises out_of_range and not invalid_argument as the shape faults do.
    batch.tokens[3] = 11;
    EXPECT_EQ(errorOf<std::out_of_range>([&] { runTransformerForward(spec, weights, batch, {}); }),
              "token id exceeds vocabulary");
    // Packed weights from another model are refused before they are read.
    TransformerSpec other = tinySpec();
    other.layers = 1;
    // A one-layer model gives a packed form with too few layers for spec, while the plain weights
    // passed beside it are correct, so the message must come from checking the packed ones.
    const PackedTransformerWeights packed = packTransformerWeights(other, tinyWeights(other, 1, true));
    EXPECT_EQ(
        errorOf<std::invalid_argument>([&] { runTransformerForward(spec, weights, packed, twoRows(), {}); }),
        "weight layer count mismatch");
}

TEST(TransformerForward, GeluNeverReadsTheGateValues) {
    TinyShape shape;
    shape.feedForward = TransformerFeedForward::Gelu;
    const TransformerSpec spec = tinySpec(shape);
    TransformerWeights weights = tinyWeights(spec, 11, true);
    const DenseTensor clean = runTransformerForward(spec, weights, twoRows(), {});
    for (TransformerLayerWeights& layer : weights.layers) {
        // NaN spreads through any arithmetic it enters, so equal bits afterwards show that the
        // gate values were not used. Their shape is still checked, as the refusal test shows.
        std::ranges::fill(layer.ffn_gate.values(), std::numeric_limits<double>::quiet_NaN());
    }
    EXPECT_TRUE(sameBits(runTransformerForward(spec, weights, twoRows(), {}).values(), clean.values()));
}

// The bits of the reference arithmetic are part of what the system promises: model files, sessions and
// recorded generations rely on them. A change here is a change of every stored result.
TEST(TransformerForward, NumericsLock) {
    // The layer count is set here so that the hash does not hang on the default of TinyShape.
    TinyShape shape;
    shape.layers = 2;
    const TransformerSpec spec = tinySpec(shape);
    const TransformerWeights weights = tinyWeights(spec, 2024, true);
    const DenseTensor logits = runTransformerForward(spec, weights, twoRows(), {});
    std::string bits(logits.values().size() * sizeof(double), '\0');
    // Hashes the raw bytes of the doubles in memory order, so even the sign of a zero counts, and
    // so does the byte order of the machine.
    std::memcpy(bits.data(), logits.values().data(), bits.size());
    // ReferenceForward uses the same value checks and math functions as the rest of the build, so
    // a shift in those could pass the comparison test unseen. A stored constant shows it.
    EXPECT_EQ(Orchestration::stableHash64(bits), 0x9B58613B33BF9255ULL);
}

}  // namespace
}  // namespace Trelvik::Core::Quelna
