/*
 * Runs new tokens through the layers while their keys and values are appended to the session's own
 * tensors. stepTransformerSession drives it: the admission checks and the byte limit come first,
 * then a GrowthRollback guards the session while runCachedForward goes from embedding through the
 * layers to the logits, and the token prefix and the position follow. Within a layer the cache has
 * to grow before attention reads it, because new positions attend to themselves and to each other.
 * The guard is released last, so an exception before that point undoes the growth.
 */
#include "transformer/kv_cache_step.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "transformer/attention_row.hpp"
#include "transformer/feed_forward.hpp"
#include "transformer/linear.hpp"
#include "transformer/parallel_products.hpp"
#include "transformer/residual.hpp"
#include "transformer/rms_norm.hpp"
#include "transformer/rope.hpp"
#include "transformer/transformer_kv_error.hpp"
#include "transformer/value_checks.hpp"

namespace Trelvik::Core::Quelna {

// The step's in-place access to the session: the cache and the prefix grow while the step runs and
// shrink back when it fails; the position moves only at the commit.
class KvStepAccess {
public:
    static std::vector<DenseTensor>& cache(TransformerSession& session) { return session.kvCache_; }
    static std::vector<std::uint32_t>& tokens(TransformerSession& session) { return session.inputTokens_; }
};

namespace {

using Code = TransformerKvErrorCode;

// Being noreturn lets kvDtypeSize end in a call to it without a return value.
[[noreturn]] void fail(Code code, const std::string& message) {
    throw TransformerKvError(code, message);
}

// The 2 stands for keys and values. Two layers with 4 KV heads of 8 give 2 · 2 · 4 · 8 = 128. Each
// product is checked, so an overflow half-way cannot wrap into a small, plausible size.
std::uint64_t valuesPerPosition(const TransformerSpec& spec) {
    return kvCheckedMultiply(kvCheckedMultiply(kvCheckedMultiply(2, spec.layers), spec.kv_heads),
                             spec.head_dim);
}

// Until released, drops whatever the step appended to the session's cache and prefix, so a failed step
// leaves the session as it found it.
class GrowthRollback {
public:
    GrowthRollback(TransformerSession& session, std::uint64_t position)
        : session_(session), position_(position) {}
    // A copy would carry its own released_ flag and could roll back a step that has been
    // committed.
    GrowthRollback(const GrowthRollback&) = delete;
    GrowthRollback& operator=(const GrowthRollback&) = delete;
    ~GrowthRollback() {
        if (released_) {
            return;
        }
        std::vector<DenseTensor>& cache = KvStepAccess::cache(session_);
        // At position 0 the session had no tensors. Shrinking them to extent 0 would leave them in
        // the list, and the next admission check, which wants an empty cache at position 0, would
        // refuse the session.
        if (position_ == 0) {
            cache.clear();
        } else {
            // A step may fail between layers, with some tensors grown and others not; setting each
            // to the old extent suits both.
            for (DenseTensor& tensor : cache) {
                tensor.resizeExtent(1, position_, 0.0);  // shrinking never allocates
            }
        }
        // Admission has proved that the prefix length equals the position, so this restores it
        // whether or not the new ids were appended.
        KvStepAccess::tokens(session_).resize(position_);
    }
    void release() noexcept { released_ = true; }

private:
    TransformerSession& session_;
    std::uint64_t position_;
    bool released_ = false;
};

// Reports a shape fault as a KV error with the session code, before the product runs. The weight
// is [out, in], so its second extent must match the columns of x.
void requireCachedLinear(const DenseTensor& x, const LinearPanels& weight, std::uint64_t rows, std::uint64_t in,
                         std::uint64_t out) {
    const std::uint64_t input[] = {rows, in};
    if (!std::ranges::equal(x.shape(), input)) {
        fail(Code::SessionMismatch, "linear input shape does not match session");
    }
    const std::uint64_t expected[] = {out, in};
    if (!std::ranges::equal(weight.shape(), expected)) {
        fail(Code::SessionMismatch, "linear weight shape does not match session");
    }
}

// Appends the rows [N, kv_heads · head_dim] to the layer's cache tensor [1, P, kv_heads, head_dim],
// creating it at P = 0; the layout makes the new rows one contiguous block at the end.
void appendKvRows(std::vector<DenseTensor>& cache, std::size_t slot, const DenseTensor& rows,
                  std::uint64_t position, std::uint64_t count, const TransformerSpec& spec,
                  bool fullPrecision) {
    // emplace_back ignores slot, so at position 0 the calls must come in slot order: keys at 2 ·
    // layer, values at 2 · layer + 1, layer after layer. Another order would put tensors at the
    // wrong index.
    if (position == 0) {
        cache.emplace_back(std::vector<std::uint64_t>{1, count, spec.kv_heads, spec.head_dim}, 0.0,
                           fullPrecision);
    } else {
        cache[slot].resizeExtent(1, position + count, 0.0);
    }
    // Counting back from the end finds the new block in both branches. With P = 3, N = 2 and 2
    // heads of 4, the tensor holds 40 values and the 16 new ones go to index 24, just after the 3
    // · 8 old ones.
    const std::span<const double> source = rows.values();
    std::copy(source.begin(), source.end(),
              cache[slot].values().end() - static_cast<std::ptrdiff_t>(source.size()));
}

// An exponential in multiply-adds, for the threads' threshold.
constexpr std::uint64_t kExponentialWork = 16;

// q [N, Hq · hd] over the cached keys and values [1, P + N, Hkv, hd]; new row i sees positions
// 0..P + i. The (row, head) pairs are independent, so ranges of them run in parallel, each with
// scratch of its own.
DenseTensor cachedAttention(const DenseTensor& q, const DenseTensor& keys, const DenseTensor& values,
                            std::uint64_t position, std::uint64_t count, const TransformerSpec& spec,
                            bool fullPrecision, const TransformerThreads& threads) {
    const std::uint64_t hd = spec.head_dim;
    const std::uint64_t heads = spec.query_heads;
    const std::uint64_t queryWidth = heads * hd;
    const std::uint64_t group = heads / spec.kv_heads;
    DenseTensor out({count, queryWidth}, 0.0, fullPrecision);
    // An upper estimate: every new row is charged position + count positions, though row i reads
    // position + i + 1.
    const std::uint64_t work = count * heads * (position + count) * (2 * hd + kExponentialWork);
    forEachRange(count * heads, work, threads, [&](std::uint64_t first, std::uint64_t end) {
        // Sized for the last new row; earlier rows use a shorter front part, and the buffers are
        // reused from pair to pair.
        std::vector<double> scores(position + count);
        std::vector<double> probabilities(position + count);
        AttentionRowInput input;
        input.stride = std::uint64_t{spec.kv_heads} * hd;
        input.headDim = hd;
        input.scale = 1.0 / std::sqrt(static_cast<double>(hd));
        for (std::uint64_t pair = first; pair < end; ++pair) {
            const std::uint64_t i = pair / heads;
            const std::uint64_t j = pair % heads;
            // With P = 3 and N = 2, row 0 sees 4 positions and row 1 sees 5, so a new token never
            // sees one that follows it.
            input.count = position + i + 1;
            input.query = q.values().data() + i * queryWidth + j * hd;
            // Points at cached position 0, not at the new rows: old and new positions lie in one
            // block, and the stride walks through both. The tensors must not be resized while
            // these pointers are in use.
            input.keys = keys.values().data() + (j / group) * hd;
            input.values = values.values().data() + (j / group) * hd;
            attendRow(input, checkedCachedValue, fullPrecision, scores.data(), probabilities.data(),
                      out.values().data() + i * queryWidth + j * hd);
        }
    });
    return out;
}

// Updates hidden in place, twice: the attention of the normalised state is added, then the
// feed-forward of the newly normalised sum. Slots 2 · layer and 2 · layer + 1 of the cache gain
// count positions on the way.
void runCachedLayer(const TransformerSpec& spec, const TransformerLayerWeights& weights,
                    const PackedLayerWeights& packed, const RopeTable& rope, std::uint64_t layer,
                    std::uint64_t position, std::uint64_t count, DenseTensor& hidden,
                    std::vector<DenseTensor>& cache, bool full, const TransformerThreads& threads) {
    const std::uint64_t d = spec.model_dim;
    const std::uint64_t queryWidth = std::uint64_t{spec.query_heads} * spec.head_dim;
    const std::uint64_t kvWidth = std::uint64_t{spec.kv_heads} * spec.head_dim;
    const DenseTensor x = rmsNorm(hidden, weights.attention_norm, count, d, spec.normalization_epsilon, full);
    requireCachedLinear(x, packed.query, count, d, queryWidth);
    requireCachedLinear(x, packed.key, count, d, kvWidth);
    requireCachedLinear(x, packed.value, count, d, kvWidth);
    // The results come back in the order of the list, which the indices 0, 1 and 2 below depend
    // on.
    std::vector<DenseTensor> qkv =
        panelProducts(x, {&packed.query, &packed.key, &packed.value}, count, full, checkedCachedValue, threads);
    DenseTensor& q = qkv[0];
    DenseTensor& k = qkv[1];
    const DenseTensor& v = qkv[2];
    // Rotation must precede the append, since the cache holds rotated keys: earlier keys are then
    // reused as they are, and rotating them again would spoil them. Values are not rotated.
    applyRope(q, k, rope, 1, spec.query_heads, spec.kv_heads, full);
    appendKvRows(cache, 2 * layer, k, position, count, spec, full);
    appendKvRows(cache, 2 * layer + 1, v, position, count, spec, full);
    // Takes the cache elements after both appends, so the references see the grown tensors and no
    // later emplace_back moves them during the call.
    const DenseTensor a =
        cachedAttention(q, cache[2 * layer], cache[2 * layer + 1], position, count, spec, full, threads);
    requireCachedLinear(a, packed.attention_output, count, queryWidth, d);
    addResidual(hidden, panelProduct(a, packed.attention_output, count, full, checkedCachedValue, threads),
                checkedCachedValue, full);
    // Has to follow the first residual, because the feed-forward block works on the state with
    // attention already added.
    const DenseTensor y = rmsNorm(hidden, weights.ffn_norm, count, d, spec.normalization_epsilon, full);
    addResidual(hidden,
                feedForward(y, packed.ffn_gate, packed.ffn_up, packed.ffn_down, count, d, spec.ffn_dim,
                            spec.feed_forward, full, threads),
                checkedCachedValue, full);
}

// The cached forward pass over the admitted tokens; appends every layer's new keys and values to the
// session's cache and returns the logits [1, N, V].
DenseTensor runCachedForward(const TransformerTokenBatch& batch, TransformerSession& session, bool full,
                             const TransformerThreads& threads) {
    const TransformerModel& model = session.model();
    const TransformerSpec& spec = model.spec();
    const TransformerWeights& weights = model.weights();
    const PackedTransformerWeights& packed = model.packedWeights();
    const std::uint64_t position = session.position();
    const std::uint64_t count = batch.width;
    const std::uint64_t d = spec.model_dim;

    DenseTensor hidden({count, d}, 0.0, full);
    const double* table = weights.token_embedding.values().data();
    double* h = hidden.values().data();
    for (std::uint64_t i = 0; i < count; ++i) {
        for (std::uint64_t c = 0; c < d; ++c) {
            // Admission has bounded the id by the vocabulary, which keeps this index inside the
            // table; the id is widened first so that the product is formed in 64 bits.
            h[i * d + c] = checkedCachedValue(table[std::uint64_t{batch.tokens[i]} * d + c], full);
        }
    }
    std::vector<DenseTensor>& cache = KvStepAccess::cache(session);
    // Each layer adds two tensors on the first step; the reserve keeps the list from reallocating
    // as they arrive.
    if (position == 0) {
        cache.reserve(2 * std::uint64_t{spec.layers});
    }
    // The table covers just the new tokens but starts at the session position: with position 5 and
    // count 2 it serves positions 5 and 6. Starting at 0 would give the new keys and queries the
    // wrong angles against the cached ones.
    const RopeTable rope = buildRopeTable(count, spec.head_dim, spec.rope_base, position);
    for (std::uint64_t layer = 0; layer < spec.layers; ++layer) {
        runCachedLayer(spec, weights.layers[layer], packed.layers[layer], rope, layer, position, count, hidden,
                       cache, full, threads);
    }
    const DenseTensor normed =
        rmsNorm(hidden, weights.final_norm, count, d, spec.normalization_epsilon, full);
    const LinearPanels& projection = packed.output_projection;
    const std::uint64_t expected[] = {spec.vocabulary, d};
    if (!std::ranges::equal(projection.shape(), expected)) {
        fail(Code::SessionMismatch, "linear weight shape does not match session");
    }
    DenseTensor logits({1, count, spec.vocabulary}, 0.0, full);
    // The product writes straight into the logits' storage. Its input and output are bare pointers
    // without extents, so the sizes must be settled before this line.
    const PanelProduct product{&projection, normed.values().data(), logits.values().data()};
    multiplyProducts({&product, 1}, count, checkedCachedValue, full, threads);
    return logits;
}

// Room for every position a fresh session's cache may reach, bounded by the context and the byte
// limit, so the tensors do not move and fault in new pages each time they double. Only an optimisation:
// when the room cannot be had, the cache grows as it needs.
void reserveCache(std::vector<DenseTensor>& cache, const TransformerSpec& spec, std::uint64_t maxCacheBytes) {
    // Uses the 8 bytes a held value takes, not the dtype's size. At 128 values a position takes
    // 1024 bytes, so a limit of 0x20000000 allows 524288 positions and a smaller context decides.
    const std::uint64_t bytesPerPosition = kvCheckedMultiply(valuesPerPosition(spec), sizeof(double));
    const std::uint64_t positions = std::min<std::uint64_t>(spec.context, maxCacheBytes / bytesPerPosition);
    // The exceptions are swallowed here because the step's own handler would turn a bad_alloc into
    // a failed step. Tensors reserved before the failure simply keep their room.
    try {
        for (DenseTensor& tensor : cache) {
            tensor.reserveExtent(1, positions);
        }
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
}

// positions counts old and new together. With 128 values per position and a 2-byte dtype, 5
// positions give 640 values and 1280 bytes.
TransformerKvStats statsFor(const TransformerSpec& spec, std::uint64_t positions) {
    TransformerKvStats stats;
    stats.positions = positions;
    stats.cachedValues = kvCheckedMultiply(valuesPerPosition(spec), positions);
    stats.cacheBytes = kvCheckedMultiply(kvBytesPerPosition(spec), positions);
    stats.reservedBytes = stats.cacheBytes;
    stats.occupancy = stats.cacheBytes != 0 ? 1.0 : 0.0;
    return stats;
}

}  // namespace

std::uint64_t kvCheckedMultiply(std::uint64_t a, std::uint64_t b) {
    // Dividing the maximum by a tests the product without forming it; a zero a skips the division
    // and yields 0.
    if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) {
        fail(Code::CacheSize, "KV cache size overflows");
    }
    return a * b;
}

std::uint64_t kvDtypeSize(std::uint8_t dtype) {
    // The raw byte may match no enumerator; such a value leaves the switch and reaches the error
    // below.
    switch (static_cast<TransformerDType>(dtype)) {
        case TransformerDType::Fp32:
            return 4;
        case TransformerDType::Fp16:
        case TransformerDType::Bf16:
            return 2;
    }
    fail(Code::InvalidArgument, "unknown KV dtype");
}

std::uint64_t kvBytesPerPosition(const TransformerSpec& spec) {
    return kvCheckedMultiply(valuesPerPosition(spec), kvDtypeSize(spec.kv_cache_dtype));
}

// Only checks, and changes neither argument. The step relies on what it proves: ids within the
// embedding table, a prefix as long as the position, and tensors that can be extended along axis
// 1.
void decodeWithKvCache(const TransformerTokenBatch& batch, const TransformerSession& session) {
    const std::uint64_t count = batch.width;
    // A given length must equal the width, so padding is refused: every token passed in becomes a
    // cached position.
    if (batch.batch != 1 || count == 0 || batch.tokens.size() != count ||
        !(batch.lengths.empty() || (batch.lengths.size() == 1 && batch.lengths[0] == count))) {
        fail(Code::InvalidArgument, "KV runtime requires one dense relation per session");
    }
    const TransformerSpec& spec = session.model().spec();
    if (std::any_of(batch.tokens.begin(), batch.tokens.end(),
                    [&](std::uint32_t id) { return id >= spec.vocabulary; })) {
        fail(Code::InvalidArgument, "token id exceeds vocabulary");
    }
    const std::uint64_t position = session.position();
    if (position != session.inputTokens().size()) {
        fail(Code::SessionMismatch, "session position and token prefix differ");
    }
    // Testing position first keeps the subtraction from wrapping, and subtracting avoids an
    // overflow in position + count. With context 8 and position 6, a count of 3 fails since 2 < 3.
    if (position > spec.context || spec.context - position < count) {
        fail(Code::ContextExhausted, "decode exceeds model context");
    }
    const std::vector<DenseTensor>& cache = session.kvCache();
    if (cache.size() != (position == 0 ? 0 : 2 * std::uint64_t{spec.layers})) {
        fail(Code::SessionMismatch, "session KV layer count is invalid");
    }
    // At position 0 the cache is empty and the loop does not run. Even slots are keys and odd
    // slots values, as runCachedLayer appends them.
    const std::uint64_t expected[] = {1, position, spec.kv_heads, spec.head_dim};
    for (std::size_t slot = 0; slot < cache.size(); ++slot) {
        if (!std::ranges::equal(cache[slot].shape(), expected)) {
            fail(Code::SessionMismatch, slot % 2 == 0 ? "cached key shape does not match session"
                                                      : "cached value shape does not match session");
        }
    }
}

TransformerStepResult stepTransformerSession(const TransformerTokenBatch& batch, TransformerSession& session,
                                             const TransformerKvOptions& options) {
    decodeWithKvCache(batch, session);
    const TransformerSpec& spec = session.model().spec();
    const std::uint64_t position = session.position();
    // Cannot overflow, since admission has bounded the sum by the context.
    const std::uint64_t positions = position + batch.width;
    // Counted as the dtype says, then as the binary64 values the cache holds, which a session file
    // stores and its reader bounds by the same limit.
    if (options.maxCacheBytes < kvCheckedMultiply(kvBytesPerPosition(spec), positions) ||
        options.maxCacheBytes <
            kvCheckedMultiply(kvCheckedMultiply(valuesPerPosition(spec), sizeof(double)), positions)) {
        fail(Code::CacheSize, "KV cache exceeds configured byte limit");
    }

    // Built after the checks, so a refused step leaves the session untouched, and before the first
    // append, so that no growth goes unguarded.
    GrowthRollback rollback(session, position);
    TransformerStepResult result;
    try {
        result.logits = runCachedForward(batch, session, options.fullPrecision, options.threads);
        // Room is reserved once, on the first step, when the tensors exist but are still short;
        // later steps then grow into it.
        if (position == 0) {
            reserveCache(KvStepAccess::cache(session), spec, options.maxCacheBytes);
        }
    } catch (const std::bad_alloc&) {
        fail(Code::CacheSize, "KV cache allocation failed");
    }
    // A separate try gives the prefix its own message. The cache has grown by now, so a failure
    // here must undo it as well, which the guard does.
    try {
        std::vector<std::uint32_t>& tokens = KvStepAccess::tokens(session);
        tokens.insert(tokens.end(), batch.tokens.begin(), batch.tokens.end());
    } catch (const std::bad_alloc&) {
        fail(Code::CacheSize, "token prefix allocation failed");
    }
    result.stats = statsFor(spec, positions);
    // Runs while the guard is still armed, so an exception from the callback drops the new cache
    // rows and ids.
    if (options.onStats) {
        options.onStats(result.stats);
    }
    // Moves last, when cache and prefix both have the new length; the next admission check demands
    // that all three agree.
    session.advancePosition(batch.width);
    // From here on the growth is kept, so nothing that can fail and should undo the step may be
    // placed after this line.
    rollback.release();
    return result;
}

}  // namespace Trelvik::Core::Quelna
