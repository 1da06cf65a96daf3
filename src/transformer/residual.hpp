#pragma once
// The residual addition of a transformer block: hidden[i] = check(hidden[i] + update[i]) element by
// element, in place; the tensors have the same number of values (the caller's duty).

#include "transformer/dense_tensor.hpp"
#include "transformer/value_checks.hpp"

namespace Trelvik::Core::Quelna {

void addResidual(DenseTensor& hidden, const DenseTensor& update, ValueCheck check, bool fullPrecision);

}  // namespace Trelvik::Core::Quelna
