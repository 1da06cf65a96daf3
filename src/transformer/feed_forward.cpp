#include "transformer/feed_forward.hpp"

#include <cmath>
#include <stdexcept>
#include <utility>
#include <vector>

#include "transformer/linear.hpp"
#include "transformer/transformer_spec.hpp"
#include "transformer/value_checks.hpp"

namespace Trelvik::Core::Quelna {
namespace {

constexpr auto kGelu = static_cast<std::uint8_t>(TransformerFeedForward::Gelu);
constexpr auto kSwiGlu = static_cast<std::uint8_t>(TransformerFeedForward::SwiGlu);

// An exponential or erf in multiply-adds, for the threads' threshold.
constexpr std::uint64_t kActivationWork = 16;

// Turns up [rows, F] into the hidden activation in place; gate is read only for SwiGLU.
void activate(DenseTensor& up, const DenseTensor* gate, std::uint8_t kind, bool fullPrecision,
              const TransformerThreads& threads) {
    const std::span<double> values = up.values();
    const std::span<const double> gates = kind == kSwiGlu ? gate->values() : std::span<const double>();
    forEachRange(values.size(), values.size() * kActivationWork, threads, [&](std::uint64_t first, std::uint64_t end) {
        if (kind == kSwiGlu) {
            for (std::uint64_t i = first; i < end; ++i) {
                const double g = gates[i];
                values[i] = checkedOperatorValue((g / (std::exp(-g) + 1.0)) * values[i], fullPrecision);
            }
            return;
        }
        for (std::uint64_t i = first; i < end; ++i) {
            const double u = values[i];
            values[i] = checkedOperatorValue((std::erf(u * 0.7071067811865476) + 1.0) * (u * 0.5), fullPrecision);
        }
    });
}

}  // namespace

// For SwiGLU the up and gate products run as one parallel loop, their shapes required first.
DenseTensor feedForward(const DenseTensor& x, const LinearPanels& gate, const LinearPanels& up,
                        const LinearPanels& down, std::uint64_t rows, std::uint64_t modelDim,
                        std::uint64_t ffnDim, std::uint8_t kind, bool fullPrecision,
                        const TransformerThreads& threads) {
    requireLinearShapes(x, up, rows, modelDim, ffnDim);
    DenseTensor hidden;
    if (kind == kSwiGlu) {
        requireLinearShapes(x, gate, rows, modelDim, ffnDim);
        std::vector<DenseTensor> products =
            panelProducts(x, {&up, &gate}, rows, fullPrecision, checkedOperatorValue, threads);
        activate(products[0], &products[1], kind, fullPrecision, threads);
        hidden = std::move(products[0]);
    } else {
        hidden = panelProduct(x, up, rows, fullPrecision, checkedOperatorValue, threads);
        if (kind != kGelu) {
            throw std::invalid_argument("unknown feed-forward operator");
        }
        activate(hidden, nullptr, kind, fullPrecision, threads);
    }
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
