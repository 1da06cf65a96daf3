/*
 * Walks both buffers with one flat index, without comparing shapes; if check throws, the elements
 * before that one stay updated.
 */
#include "transformer/residual.hpp"

namespace Trelvik::Core::Quelna {

void addResidual(DenseTensor& hidden, const DenseTensor& update, ValueCheck check, bool fullPrecision) {
    const std::span<double> h = hidden.values();
    const std::span<const double> u = update.values();
    for (std::size_t i = 0; i < h.size(); ++i) {
        h[i] = check(h[i] + u[i], fullPrecision);
    }
}

}  // namespace Trelvik::Core::Quelna
