#pragma once
// The session step: N new tokens of one sequence go through the model, attending over the session's
// cached positions and the new ones; the step returns the new positions' logits and commits the grown
// KV cache, the longer token prefix and the advanced position into the session. Its arithmetic is the
// full forward pass's, operator for operator, so decoding step by step yields bit for bit the logits
// of the full pass at the same positions with the same fullPrecision.
//
// The cache holds, per layer in layer order, the rotated keys and then the values as [1, P, kv_heads,
// head_dim] binary64 tensors (none at position 0); kv_cache_dtype enters only the byte accounting.
// The step grows those tensors in place instead of copying them, so a step costs the attention over
// the cache and nothing more per cached position. Every failure leaves the session as it was: what the
// step appended is dropped again before the exception leaves.

#include <cstdint>
#include <functional>

#include "transformer/dense_tensor.hpp"
#include "transformer/token_batch.hpp"
#include "transformer/transformer_session.hpp"
#include "transformer/transformer_spec.hpp"
#include "transformer/transformer_threads.hpp"

namespace Trelvik::Core::Quelna {

struct TransformerKvStats {
    std::uint64_t positions = 0;      // P + N
    std::uint64_t cachedValues = 0;   // 2 · layers · kv_heads · head_dim · (P + N)
    std::uint64_t cacheBytes = 0;     // kvBytesPerPosition · (P + N)
    std::uint64_t reservedBytes = 0;  // the same as cacheBytes
    double occupancy = 0.0;           // 1.0 when cacheBytes is non-zero
};

struct TransformerKvOptions {
    bool fullPrecision = false;
    // The byte limit of the cache after the step, both as kv_cache_dtype counts it and as the binary64
    // values the cache really holds take, so every session a step leaves fits the session file limit
    // of the same size.
    std::uint64_t maxCacheBytes = 0x20000000;
    // Optional; told before the step commits, its position still the old one. It runs while the step
    // holds the session, half grown, so it must not use the session; when it throws, the step is undone.
    std::function<void(const TransformerKvStats&)> onStats;
    // The threads the step's products, attention and logits may use; no bit depends on them.
    TransformerThreads threads;
};

struct TransformerStepResult {
    DenseTensor logits;  // [1, N, vocabulary]
    TransformerKvStats stats;
};

// a · b; TransformerKvError 3 "KV cache size overflows" when the product passes 2^64 − 1.
std::uint64_t kvCheckedMultiply(std::uint64_t a, std::uint64_t b);
// 4 for fp32, 2 for fp16 and bf16; TransformerKvError 0 "unknown KV dtype" otherwise.
std::uint64_t kvDtypeSize(std::uint8_t dtype);
// 2 · layers · kv_heads · head_dim · kvDtypeSize(kv_cache_dtype).
std::uint64_t kvBytesPerPosition(const TransformerSpec& spec);

// The admission checks, in order: one dense row of N ≥ 1 tokens (code 0 "KV runtime requires one
// dense relation per session"), ids below the vocabulary (code 0 "token id exceeds vocabulary"),
// position equal to the token prefix (code 1 "session position and token prefix differ"), room in the
// context (code 2 "decode exceeds model context"), the cache's tensor count (code 1 "session KV layer
// count is invalid") and each cached key and value shape (code 1 "cached key shape does not match
// session", "cached value shape does not match session").
void decodeWithKvCache(const TransformerTokenBatch& batch, const TransformerSession& session);

// The admission checks, the byte limit (code 3 "KV cache exceeds configured byte limit", before any
// arithmetic), the cached forward pass, then the commit. Operator shape faults raise their
// std::invalid_argument, a NaN or infinity std::domain_error; a failed allocation becomes code 3 "KV
// cache allocation failed" or "token prefix allocation failed".
TransformerStepResult stepTransformerSession(const TransformerTokenBatch& batch, TransformerSession& session,
                                             const TransformerKvOptions& options);

}  // namespace Trelvik::Core::Quelna
