#pragma once
// Causal grouped-query attention over a batch of rows: query head j reads KV head j / (Hq / Hkv), so
// consecutive query heads share a KV head, and position t sees positions 0..t of its own row. Scores
// and probabilities of every head are kept for inspection; cells above the diagonal and all cells of
// padding positions hold 0.0, never −∞. The (row, head) pairs are independent and may run in parallel.

#include <cstdint>
#include <span>

#include "transformer/dense_tensor.hpp"
#include "transformer/transformer_threads.hpp"

namespace Trelvik::Core::Quelna {

struct AttentionResult {
    DenseTensor scores;         // [B, Hq, T, T]
    DenseTensor probabilities;  // [B, Hq, T, T]
    DenseTensor output;         // [B·T, Hq·hd]
};

// q [B·T, Hq·hd], k and v [B·T, Hkv·hd]; lengths empty (every row uses all T positions) or one per
// row. std::invalid_argument, in this order: "GQA query heads must be divisible by KV heads",
// "attention lengths do not match batch", the shapes ("attention query", "attention key", "attention
// value"), then "attention length exceeds sequence" for a row; a NaN or infinity raises "transformer
// operator produced NaN/Inf".
AttentionResult groupedQueryAttention(const DenseTensor& q, const DenseTensor& k, const DenseTensor& v,
                                      std::uint64_t batch, std::uint64_t width, std::uint64_t queryHeads,
                                      std::uint64_t kvHeads, std::uint64_t headDim,
                                      std::span<const std::uint64_t> lengths, bool fullPrecision,
                                      const TransformerThreads& threads = {});

}  // namespace Trelvik::Core::Quelna
