/*
 * Validates the head counts and shapes, allocates zero-filled results, then has attendRow fill one
 * stretch of scores, one of probabilities and one output slice for each row, query head and
 * position. The work is split over flattened (row, head) pairs; each pair writes its own cells, so
 * the ranges share the inputs and need no lock.
 */
#include "transformer/grouped_query_attention.hpp"

#include <cmath>
#include <stdexcept>

#include "transformer/attention_row.hpp"
#include "transformer/value_checks.hpp"

namespace Trelvik::Core::Quelna {

AttentionResult groupedQueryAttention(const DenseTensor& q, const DenseTensor& k, const DenseTensor& v,
                                      std::uint64_t batch, std::uint64_t width, std::uint64_t queryHeads,
                                      std::uint64_t kvHeads, std::uint64_t headDim,
                                      std::span<const std::uint64_t> lengths, bool fullPrecision,
                                      const TransformerThreads& threads) {
    // The zero tests stand first so that the remainder is not taken by zero.
    if (queryHeads == 0 || kvHeads == 0 || queryHeads % kvHeads != 0) {
        throw std::invalid_argument("GQA query heads must be divisible by KV heads");
    }
    if (!lengths.empty() && lengths.size() != batch) {
        throw std::invalid_argument("attention lengths do not match batch");
    }
    const std::uint64_t rows = batch * width;
    const std::uint64_t queryWidth = queryHeads * headDim;
    const std::uint64_t kvWidth = kvHeads * headDim;
    q.requireShape({rows, queryWidth}, "attention query");
    k.requireShape({rows, kvWidth}, "attention key");
    v.requireShape({rows, kvWidth}, "attention value");

    // The zeros are part of the result: the loops write neither padding positions nor cells above
    // the diagonal, so those keep 0.0.
    AttentionResult result{DenseTensor({batch, queryHeads, width, width}, 0.0, fullPrecision),
                           DenseTensor({batch, queryHeads, width, width}, 0.0, fullPrecision),
                           DenseTensor({rows, queryWidth}, 0.0, fullPrecision)};
    const std::uint64_t group = queryHeads / kvHeads;
    const double scale = 1.0 / std::sqrt(static_cast<double>(headDim));
    // An exponential counts as 16 multiply-adds.
    const std::uint64_t work = batch * queryHeads * (width * (width + 1) / 2) * (2 * headDim + 16);
    forEachRange(batch * queryHeads, work, threads, [&](std::uint64_t first, std::uint64_t end) {
        for (std::uint64_t pair = first; pair < end; ++pair) {
            // With 8 query heads, pair 19 is row 2, head 3.
            const std::uint64_t b = pair / queryHeads;
            const std::uint64_t j = pair % queryHeads;
            // Checked at every head, so whichever range reaches the row fails as the serial loop would.
            const std::uint64_t length = lengths.empty() ? width : lengths[b];
            if (length > width) {
                throw std::invalid_argument("attention length exceeds sequence");
            }
            // With 8 query and 2 KV heads the group is 4: heads 0..3 read KV head 0 and heads 4..7
            // read KV head 1.
            const std::uint64_t kvHead = j / group;
            AttentionRowInput input;
            // Starts at the row's position 0, in the slice of this KV head; a stride of kvWidth
            // then leads to the same head at the next position.
            input.keys = k.values().data() + b * width * kvWidth + kvHead * headDim;
            input.values = v.values().data() + b * width * kvWidth + kvHead * headDim;
            input.stride = kvWidth;
            input.headDim = headDim;
            input.scale = scale;
            for (std::uint64_t t = 0; t < length; ++t) {
                const std::uint64_t row = b * width + t;
                // Start of line t in the [T, T] square of this row and head. With 2 heads and
                // width 3, b = 1, j = 1, t = 2 gives ((2 + 1) · 3 + 2) · 3 = 33.
                const std::uint64_t cell = ((b * queryHeads + j) * width + t) * width;
                input.query = q.values().data() + row * queryWidth + j * headDim;
                // This count is what makes the attention causal: position t is given keys and
                // values 0..t and nothing later.
                input.count = t + 1;
                attendRow(input, checkedOperatorValue, fullPrecision, result.scores.values().data() + cell,
                          result.probabilities.values().data() + cell,
                          result.output.values().data() + row * queryWidth + j * headDim);
            }
        }
    });
    return result;
}

}  // namespace Trelvik::Core::Quelna
