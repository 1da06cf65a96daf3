#include "transformer/feed_forward.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "transformer/linear.hpp"
#include "transformer/transformer_spec.hpp"
#include "transformer/value_checks.hpp"

namespace Trelvik::Core::Quelna {
namespace {

constexpr auto kGelu = static_cast<std::uint8_t>(TransformerFeedForward::Gelu);
constexpr auto kSwiGlu = static_cast<std::uint8_t>(TransformerFeedForward::SwiGlu);

// An exponential or erf in multiply-adds, for the threads' threshold.
constexpr std::uint64_t kActivationWork = 16;

// Turns up[first, end) into the hidden activation in place; gates is read only for SwiGLU.
void activate(double* up, const double* gates, std::uint64_t first, std::uint64_t end, std::uint8_t kind,
              bool fullPrecision) {
    if (kind == kSwiGlu) {
        for (std::uint64_t i = first; i < end; ++i) {
            const double g = gates[i];
            up[i] = checkedOperatorValue((g / (std::exp(-g) + 1.0)) * up[i], fullPrecision);
        }
        return;
    }
    for (std::uint64_t i = first; i < end; ++i) {
        const double u = up[i];
        up[i] = checkedOperatorValue((std::erf(u * 0.7071067811865476) + 1.0) * (u * 0.5), fullPrecision);
    }
}

// The hidden activation [rows, F] of up (and gate for SwiGLU) as one parallel loop over panels: a chunk
// multiplies its panels of both matrices and activates those outputs while they are still in its cache.
DenseTensor hiddenActivation(const DenseTensor& x, const LinearPanels* gate, const LinearPanels& up,
                             std::uint64_t rows, std::uint8_t kind, bool fullPrecision,
                             const TransformerThreads& threads) {
    const std::uint64_t width = up.outputs();
    DenseTensor hidden({rows, width}, 0.0, fullPrecision);
    DenseTensor gates = gate != nullptr ? DenseTensor({rows, width}, 0.0, fullPrecision) : DenseTensor();
    const std::uint64_t products = gate != nullptr ? 2 : 1;
    const std::uint64_t work = rows * width * (products * up.inputs() + kActivationWork);
    const double* in = x.values().data();
    double* h = hidden.values().data();
    double* g = gates.values().data();
    forEachRange(up.panels(), work, threads, [&](std::uint64_t first, std::uint64_t end) {
        up.multiply(in, rows, h, checkedOperatorValue, fullPrecision, first, end);
        if (gate != nullptr) {
            gate->multiply(in, rows, g, checkedOperatorValue, fullPrecision, first, end);
        }
        const std::uint64_t firstOutput = first * LinearPanels::kPanelRows;
        const std::uint64_t endOutput = std::min(end * LinearPanels::kPanelRows, width);
        for (std::uint64_t r = 0; r < rows; ++r) {
            activate(h, g, r * width + firstOutput, r * width + endOutput, kind, fullPrecision);
        }
    });
    return hidden;
}

}  // namespace

// For SwiGLU the gate's shapes are required after the up's, before any product.
DenseTensor feedForward(const DenseTensor& x, const LinearPanels& gate, const LinearPanels& up,
                        const LinearPanels& down, std::uint64_t rows, std::uint64_t modelDim,
                        std::uint64_t ffnDim, std::uint8_t kind, bool fullPrecision,
                        const TransformerThreads& threads) {
    requireLinearShapes(x, up, rows, modelDim, ffnDim);
    if (kind == kSwiGlu) {
        requireLinearShapes(x, gate, rows, modelDim, ffnDim);
    } else if (kind != kGelu) {
        panelProduct(x, up, rows, fullPrecision, checkedOperatorValue, threads);
        throw std::invalid_argument("unknown feed-forward operator");
    }
    const DenseTensor hidden =
        hiddenActivation(x, kind == kSwiGlu ? &gate : nullptr, up, rows, kind, fullPrecision, threads);
    return linear(hidden, down, rows, ffnDim, modelDim, fullPrecision, threads);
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
