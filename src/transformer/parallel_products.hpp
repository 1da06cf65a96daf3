#pragma once
// Several matrix products over the same rows, run as one parallel loop: each product's output panels
// are split into chunks that threads take as they come free. Each output value is computed exactly as
// LinearPanels::multiply computes it, so the results are bit for bit the serial ones; a NaN or infinity
// raises the check's exception, the first in product and panel order.

#include <cstdint>
#include <span>

#include "transformer/linear_panels.hpp"
#include "transformer/transformer_threads.hpp"
#include "transformer/value_checks.hpp"

namespace Trelvik::Core::Quelna {

// y [rows, weight.outputs()] = x [rows, weight.inputs()] times the weight; sizes are the caller's duty.
// The weight and both buffers are borrowed for the call.
struct PanelProduct {
    const LinearPanels* weight = nullptr;
    const double* x = nullptr;
    double* y = nullptr;
};

void multiplyProducts(std::span<const PanelProduct> products, std::uint64_t rows, ValueCheck check,
                      bool fullPrecision, const TransformerThreads& threads);

}  // namespace Trelvik::Core::Quelna
