#pragma once
// The linear operators: out[i, j] = check(Σ over c of x[i, c] · W[j, c]) with x [rows, in] and W
// [out, in], each sum in increasing c in binary64. They differ only in the check's message:
// forwardLinear serves the full pass, linear the feed-forward block. The input shape is required first
// ("linear input"), then the weight's ("linear weight"), as std::invalid_argument.
//
// Each takes the weight as a tensor, packed for the call, or as LinearPanels packed once by the caller.

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "transformer/dense_tensor.hpp"
#include "transformer/linear_panels.hpp"
#include "transformer/transformer_threads.hpp"
#include "transformer/value_checks.hpp"

namespace Trelvik::Core::Quelna {

DenseTensor forwardLinear(const DenseTensor& x, const DenseTensor& weight, std::uint64_t rows,
                          std::uint64_t in, std::uint64_t out, bool fullPrecision);
DenseTensor forwardLinear(const DenseTensor& x, const LinearPanels& weight, std::uint64_t rows,
                          std::uint64_t in, std::uint64_t out, bool fullPrecision,
                          const TransformerThreads& threads = {});

DenseTensor linear(const DenseTensor& x, const DenseTensor& weight, std::uint64_t rows, std::uint64_t in,
                   std::uint64_t out, bool fullPrecision);
DenseTensor linear(const DenseTensor& x, const LinearPanels& weight, std::uint64_t rows, std::uint64_t in,
                   std::uint64_t out, bool fullPrecision, const TransformerThreads& threads = {});

// The shape checks of the linear operators, for callers that run several products as one loop.
void requireLinearShapes(const DenseTensor& x, const LinearPanels& weight, std::uint64_t rows, std::uint64_t in,
                         std::uint64_t out);

// The product behind all linear operators, for callers that report shape errors in their own way:
// x must be [rows, weight.inputs()]; returns [rows, weight.outputs()].
DenseTensor panelProduct(const DenseTensor& x, const LinearPanels& weight, std::uint64_t rows,
                         bool fullPrecision, ValueCheck check, const TransformerThreads& threads = {});

// x times each weight, as one parallel loop (the query, key and value projections); each result is
// panelProduct's, and a NaN or infinity raises the first in weight order.
std::vector<DenseTensor> panelProducts(const DenseTensor& x, std::initializer_list<const LinearPanels*> weights,
                                       std::uint64_t rows, bool fullPrecision, ValueCheck check,
                                       const TransformerThreads& threads);

// The same product over the unpacked matrix [outputs, inputs], row by row in the same order, so its
// bits equal panelProduct's; for a row or two, where packing would cost more than the product.
DenseTensor plainProduct(const DenseTensor& x, const DenseTensor& weight, std::uint64_t rows,
                         bool fullPrecision, ValueCheck check);

}  // namespace Trelvik::Core::Quelna
