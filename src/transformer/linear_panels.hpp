#pragma once
// A weight matrix [out, in] rearranged for the matrix products of the forward pass: outputs in panels
// of kPanelRows, and inside a panel input column c holds the panel's kPanelRows weights side by side.
// One pass over the panel then advances kPanelRows dot products at once, each in its own register lane,
// so every dot product still starts from 0.0 and adds its products in increasing input order in
// binary64: the results are bit for bit those of the plain row-by-row loops, whatever the number of
// input rows or the instruction set.
//
// A matrix whose every value is exactly a binary32 value is kept as binary32 and widened exactly when
// read, which halves the memory a product streams; any other matrix is kept as binary64.
//
// The panels own a copy of the weights; the source tensor may go away after construction.

#include <cstdint>
#include <span>
#include <vector>

#include "transformer/dense_tensor.hpp"
#include "transformer/value_checks.hpp"

namespace Trelvik::Core::Quelna {

class LinearPanels {
public:
    static constexpr std::uint64_t kPanelRows = 16;

    LinearPanels() = default;
    // matrix is [out, in]; any other rank raises std::invalid_argument "linear weight has an invalid shape".
    explicit LinearPanels(const DenseTensor& matrix);

    std::uint64_t outputs() const noexcept { return shape_[0]; }
    std::uint64_t inputs() const noexcept { return shape_[1]; }
    std::span<const std::uint64_t> shape() const noexcept { return shape_; }
    bool narrow() const noexcept { return !narrow_.empty(); }

    // y[i, j] = check(Σ over c of x[i, c] · W[j, c]) for i < rows and j < outputs, where x holds
    // rows × inputs values and y rows × outputs, both row-major. Sizes are the caller's duty.
    void multiply(std::span<const double> x, std::uint64_t rows, std::span<double> y, ValueCheck check,
                  bool fullPrecision) const;

    // The outputs in panels: ceil(outputs / kPanelRows).
    std::uint64_t panels() const noexcept { return (shape_[0] + kPanelRows - 1) / kPanelRows; }

    // The same product for the outputs of panels [firstPanel, endPanel) alone: writes y[i, j] only for
    // those j, each exactly as the whole product computes it, so disjoint ranges may run on different
    // threads. endPanel ≤ panels().
    void multiply(const double* x, std::uint64_t rows, double* y, ValueCheck check, bool fullPrecision,
                  std::uint64_t firstPanel, std::uint64_t endPanel) const;

private:
    std::uint64_t shape_[2] = {0, 0};
    std::vector<float> narrow_;  // panels when every weight is a binary32 value
    std::vector<double> wide_;   // panels otherwise
};

}  // namespace Trelvik::Core::Quelna
