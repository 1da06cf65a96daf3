/*
 * Multiplies rows of input by a weight matrix, checking each result value as it is stored. The
 * public operators only choose a check and go through checkedLinear, which requires the shapes and
 * then calls panelProduct. That is panelProducts with a single weight, which allocates the results
 * and hands raw pointers to multiplyProducts. A weight given as a tensor is packed into temporary
 * panels on the way. plainProduct stands apart and loops over the unpacked tensor itself.
 */
#include "transformer/linear.hpp"

#include <utility>

#include "transformer/parallel_products.hpp"

namespace Trelvik::Core::Quelna {
namespace {

DenseTensor checkedLinear(const DenseTensor& x, const LinearPanels& weight, std::uint64_t rows,
                          std::uint64_t in, std::uint64_t out, bool fullPrecision, ValueCheck check,
                          const TransformerThreads& threads) {
    requireLinearShapes(x, weight, rows, in, out);
    return panelProduct(x, weight, rows, fullPrecision, check, threads);
}

DenseTensor checkedLinear(const DenseTensor& x, const DenseTensor& weight, std::uint64_t rows,
                          std::uint64_t in, std::uint64_t out, bool fullPrecision, ValueCheck check) {
    // Both shapes are required before packing, so a mismatch costs no packing work and a bad input
    // is reported ahead of a bad weight.
    x.requireShape({rows, in}, "linear input");
    weight.requireShape({out, in}, "linear weight");
    // The temporary panels live until the full expression ends, which covers the whole product
    // that borrows them by pointer.
    return panelProduct(x, LinearPanels(weight), rows, fullPrecision, check, {});
}

}  // namespace

void requireLinearShapes(const DenseTensor& x, const LinearPanels& weight, std::uint64_t rows, std::uint64_t in,
                         std::uint64_t out) {
    x.requireShape({rows, in}, "linear input");
    const std::uint64_t expected[] = {out, in};
    requireExactShape(weight.shape(), expected, "linear weight");
}

DenseTensor panelProduct(const DenseTensor& x, const LinearPanels& weight, std::uint64_t rows,
                         bool fullPrecision, ValueCheck check, const TransformerThreads& threads) {
    // front() yields an lvalue, so without the move the result tensor would be copied.
    return std::move(panelProducts(x, {&weight}, rows, fullPrecision, check, threads).front());
}

std::vector<DenseTensor> panelProducts(const DenseTensor& x, std::initializer_list<const LinearPanels*> weights,
                                       std::uint64_t rows, bool fullPrecision, ValueCheck check,
                                       const TransformerThreads& threads) {
    std::vector<DenseTensor> results;
    std::vector<PanelProduct> products;
    // Reserved up front because products keeps pointers into tensors already held in results, and
    // growth would relocate those tensors.
    results.reserve(weights.size());
    products.reserve(weights.size());
    for (const LinearPanels* weight : weights) {
        results.emplace_back(std::vector<std::uint64_t>{rows, weight->outputs()}, 0.0, fullPrecision);
        products.push_back(PanelProduct{weight, x.values().data(), results.back().values().data()});
    }
    multiplyProducts(products, rows, check, fullPrecision, threads);
    return results;
}

DenseTensor plainProduct(const DenseTensor& x, const DenseTensor& weight, std::uint64_t rows,
                         bool fullPrecision, ValueCheck check) {
    // The sizes come from the weight, which must have rank 2. The shape of x is not checked here:
    // it must hold rows × inputs values.
    const std::uint64_t outputs = weight.shape()[0];
    const std::uint64_t inputs = weight.shape()[1];
    DenseTensor result({rows, outputs}, 0.0, fullPrecision);
    const double* w = weight.values().data();
    const double* in = x.values().data();
    double* out = result.values().data();
    for (std::uint64_t i = 0; i < rows; ++i) {
        for (std::uint64_t j = 0; j < outputs; ++j) {
            double sum = 0.0;
            for (std::uint64_t c = 0; c < inputs; ++c) {
                // Both matrices are row-major with inputs columns: for inputs = 3, i = 1 and c = 2
                // this reads in[5].
                sum += in[i * inputs + c] * w[j * inputs + c];
            }
            // The check sees the finished sum, not the partial ones.
            out[i * outputs + j] = check(sum, fullPrecision);
        }
    }
    return result;
}

DenseTensor forwardLinear(const DenseTensor& x, const DenseTensor& weight, std::uint64_t rows,
                          std::uint64_t in, std::uint64_t out, bool fullPrecision) {
    return checkedLinear(x, weight, rows, in, out, fullPrecision, checkedForwardValue);
}

DenseTensor forwardLinear(const DenseTensor& x, const LinearPanels& weight, std::uint64_t rows,
                          std::uint64_t in, std::uint64_t out, bool fullPrecision,
                          const TransformerThreads& threads) {
    return checkedLinear(x, weight, rows, in, out, fullPrecision, checkedForwardValue, threads);
}

DenseTensor linear(const DenseTensor& x, const DenseTensor& weight, std::uint64_t rows, std::uint64_t in,
                   std::uint64_t out, bool fullPrecision) {
    return checkedLinear(x, weight, rows, in, out, fullPrecision, checkedOperatorValue);
}

DenseTensor linear(const DenseTensor& x, const LinearPanels& weight, std::uint64_t rows, std::uint64_t in,
                   std::uint64_t out, bool fullPrecision, const TransformerThreads& threads) {
    return checkedLinear(x, weight, rows, in, out, fullPrecision, checkedOperatorValue, threads);
}

}  // namespace Trelvik::Core::Quelna
