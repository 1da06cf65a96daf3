#include "transformer/linear.hpp"

namespace Trelvik::Core::Quelna {
namespace {

DenseTensor checkedLinear(const DenseTensor& x, const LinearPanels& weight, std::uint64_t rows,
                          std::uint64_t in, std::uint64_t out, bool fullPrecision, ValueCheck check) {
    x.requireShape({rows, in}, "linear input");
    const std::uint64_t expected[] = {out, in};
    requireExactShape(weight.shape(), expected, "linear weight");
    return panelProduct(x, weight, rows, fullPrecision, check);
}

DenseTensor checkedLinear(const DenseTensor& x, const DenseTensor& weight, std::uint64_t rows,
                          std::uint64_t in, std::uint64_t out, bool fullPrecision, ValueCheck check) {
    x.requireShape({rows, in}, "linear input");
    weight.requireShape({out, in}, "linear weight");
    return panelProduct(x, LinearPanels(weight), rows, fullPrecision, check);
}

}  // namespace

DenseTensor panelProduct(const DenseTensor& x, const LinearPanels& weight, std::uint64_t rows,
                         bool fullPrecision, ValueCheck check) {
    DenseTensor result({rows, weight.outputs()}, 0.0, fullPrecision);
    weight.multiply(x.values(), rows, result.values(), check, fullPrecision);
    return result;
}

DenseTensor plainProduct(const DenseTensor& x, const DenseTensor& weight, std::uint64_t rows,
                         bool fullPrecision, ValueCheck check) {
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
                sum += in[i * inputs + c] * w[j * inputs + c];
            }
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
                          std::uint64_t in, std::uint64_t out, bool fullPrecision) {
    return checkedLinear(x, weight, rows, in, out, fullPrecision, checkedForwardValue);
}

DenseTensor linear(const DenseTensor& x, const DenseTensor& weight, std::uint64_t rows, std::uint64_t in,
                   std::uint64_t out, bool fullPrecision) {
    return checkedLinear(x, weight, rows, in, out, fullPrecision, checkedOperatorValue);
}

DenseTensor linear(const DenseTensor& x, const LinearPanels& weight, std::uint64_t rows, std::uint64_t in,
                   std::uint64_t out, bool fullPrecision) {
    return checkedLinear(x, weight, rows, in, out, fullPrecision, checkedOperatorValue);
}

}  // namespace Trelvik::Core::Quelna
