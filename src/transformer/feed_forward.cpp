#include "transformer/feed_forward.hpp"

#include <cmath>
#include <stdexcept>

#include "transformer/linear.hpp"
#include "transformer/transformer_spec.hpp"
#include "transformer/value_checks.hpp"

namespace Trelvik::Core::Quelna {
namespace {

constexpr auto kGelu = static_cast<std::uint8_t>(TransformerFeedForward::Gelu);
constexpr auto kSwiGlu = static_cast<std::uint8_t>(TransformerFeedForward::SwiGlu);

// Turns up [rows, F] into the hidden activation in place; gate is read only for SwiGLU.
void activate(DenseTensor& up, const DenseTensor* gate, std::uint8_t kind, bool fullPrecision) {
    const std::span<double> values = up.values();
    if (kind == kSwiGlu) {
        const std::span<const double> gates = gate->values();
        for (std::size_t i = 0; i < values.size(); ++i) {
            const double g = gates[i];
            values[i] = checkedOperatorValue((g / (std::exp(-g) + 1.0)) * values[i], fullPrecision);
        }
        return;
    }
    for (double& u : values) {
        u = checkedOperatorValue((std::erf(u * 0.7071067811865476) + 1.0) * (u * 0.5), fullPrecision);
    }
}

}  // namespace

DenseTensor feedForward(const DenseTensor& x, const LinearPanels& gate, const LinearPanels& up,
                        const LinearPanels& down, std::uint64_t rows, std::uint64_t modelDim,
                        std::uint64_t ffnDim, std::uint8_t kind, bool fullPrecision) {
    DenseTensor hidden = linear(x, up, rows, modelDim, ffnDim, fullPrecision);
    if (kind != kGelu && kind != kSwiGlu) {
        throw std::invalid_argument("unknown feed-forward operator");
    }
    DenseTensor gateValues;
    if (kind == kSwiGlu) {
        gateValues = linear(x, gate, rows, modelDim, ffnDim, fullPrecision);
    }
    activate(hidden, &gateValues, kind, fullPrecision);
    return linear(hidden, down, rows, ffnDim, modelDim, fullPrecision);
}

DenseTensor feedForward(const DenseTensor& x, const DenseTensor& gate, const DenseTensor& up,
                        const DenseTensor& down, std::uint64_t rows, std::uint64_t modelDim,
                        std::uint64_t ffnDim, std::uint8_t kind, bool fullPrecision) {
    // The gate is packed only when it is read, so GELU never touches its values. A gate that is not a
    // matrix is left for the linear step's shape check to report.
    const bool packGate = kind == kSwiGlu && gate.rank() == 2;
    return feedForward(x, packGate ? LinearPanels(gate) : LinearPanels(), LinearPanels(up),
                       LinearPanels(down), rows, modelDim, ffnDim, kind, fullPrecision);
}

}  // namespace Trelvik::Core::Quelna
