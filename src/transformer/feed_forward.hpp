#pragma once
// The feed-forward block: up = linear(x, W_up); the hidden value is SwiGLU (g / (exp(−g) + 1)) · up with
// g = linear(x, W_gate), or the erf form of GELU (erf(u · 0.7071067811865476) + 1) · (u · 0.5) of up,
// which never reads the gate; out = linear(hidden, W_down). Every hidden value is checked
// ("transformer operator produced NaN/Inf"); a kind other than 0 (gelu) and 1 (swiglu) raises
// std::invalid_argument "unknown feed-forward operator".
//
// The weights come as tensors, packed for the call, or as LinearPanels packed once by the caller; for
// GELU the gate's panels may be empty.

#include <cstdint>

#include "transformer/dense_tensor.hpp"
#include "transformer/linear_panels.hpp"
#include "transformer/transformer_threads.hpp"

namespace Trelvik::Core::Quelna {

DenseTensor feedForward(const DenseTensor& x, const DenseTensor& gate, const DenseTensor& up,
                        const DenseTensor& down, std::uint64_t rows, std::uint64_t modelDim,
                        std::uint64_t ffnDim, std::uint8_t kind, bool fullPrecision);

DenseTensor feedForward(const DenseTensor& x, const LinearPanels& gate, const LinearPanels& up,
                        const LinearPanels& down, std::uint64_t rows, std::uint64_t modelDim,
                        std::uint64_t ffnDim, std::uint8_t kind, bool fullPrecision,
                        const TransformerThreads& threads = {});

}  // namespace Trelvik::Core::Quelna
