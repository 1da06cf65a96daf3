#pragma once
// RMSNorm over the rows of x [rows, n]: out[j] = check(w[j] · (x[j] · r)) with
// r = 1 / sqrt(Σ x² / n + epsilon), the sum in increasing column order; the sum, the division and the
// reciprocal stay unrounded. Shapes are required as "RMSNorm input" [rows, n] and "RMSNorm weight" [n]
// (std::invalid_argument); a NaN or infinity raises "transformer operator produced NaN/Inf".

#include <cstdint>

#include "transformer/dense_tensor.hpp"

namespace Trelvik::Core::Quelna {

DenseTensor rmsNorm(const DenseTensor& x, const DenseTensor& weight, std::uint64_t rows, std::uint64_t n,
                    double epsilon, bool fullPrecision);

}  // namespace Trelvik::Core::Quelna
