/*
 * Scales each row by the reciprocal of its root mean square, then by the per-column weights, into
 * a new tensor.
 */
#include "transformer/rms_norm.hpp"

#include <cmath>

#include "transformer/value_checks.hpp"

namespace Trelvik::Core::Quelna {

DenseTensor rmsNorm(const DenseTensor& x, const DenseTensor& weight, std::uint64_t rows, std::uint64_t n,
                    double epsilon, bool fullPrecision) {
    x.requireShape({rows, n}, "RMSNorm input");
    weight.requireShape({n}, "RMSNorm weight");
    DenseTensor result({rows, n}, 0.0, fullPrecision);
    const double* in = x.values().data();
    const double* w = weight.values().data();
    double* out = result.values().data();
    for (std::uint64_t i = 0; i < rows; ++i) {
        const double* row = in + i * n;
        double sum = 0.0;
        for (std::uint64_t j = 0; j < n; ++j) {
            sum += row[j] * row[j];
        }
        // A positive epsilon keeps an all-zero row from dividing by zero. Row {3, 4} with epsilon
        // 0 gives r = 1 / sqrt(12.5), about 0.283.
        const double r = 1.0 / std::sqrt(sum / static_cast<double>(n) + epsilon);
        for (std::uint64_t j = 0; j < n; ++j) {
            // The parentheses fix the rounding: regrouping the factors could change the last bits.
            out[i * n + j] = checkedOperatorValue(w[j] * (row[j] * r), fullPrecision);
        }
    }
    return result;
}

}  // namespace Trelvik::Core::Quelna
