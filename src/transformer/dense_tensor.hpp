#pragma once
// The transformer's dense row-major tensor: a u64 shape, binary64 values and the precision flag it was
// made with. Weights, activations, the KV cache and logits are all DenseTensors; the tensor owns its
// values.
//
// Two states that must not be confused: a default-constructed tensor is empty (no extents, no values),
// the "nothing computed" result; a tensor constructed with an empty shape is a scalar with one value.

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>
#include <vector>

namespace Trelvik::Core::Quelna {

class DenseTensor {
public:
    DenseTensor() = default;

    // std::invalid_argument "tensor extent must be positive" for a zero extent; std::overflow_error
    // "tensor shape overflows size_t" when the element count exceeds 2^64 - 1.
    DenseTensor(std::vector<std::uint64_t> shape, double fill, bool fullPrecision);

    const std::vector<std::uint64_t>& shape() const noexcept { return shape_; }
    std::uint64_t rank() const noexcept { return shape_.size(); }
    bool fullPrecision() const noexcept { return fullPrecision_; }
    // True only for the default-constructed tensor.
    bool empty() const noexcept { return values_.empty(); }

    std::span<double> values() noexcept { return values_; }
    std::span<const double> values() const noexcept { return values_; }
    // Hands the values over without a copy and leaves the tensor empty.
    std::vector<double> takeValues() noexcept;

    // Row-major element access; std::out_of_range "tensor rank mismatch" or "tensor index out of bounds".
    double& at(std::span<const std::uint64_t> indices);
    const double& at(std::span<const std::uint64_t> indices) const;
    double& at(std::initializer_list<std::uint64_t> indices) {
        return at(std::span(indices.begin(), indices.size()));
    }
    const double& at(std::initializer_list<std::uint64_t> indices) const {
        return at(std::span(indices.begin(), indices.size()));
    }

    // Sets the extent of `axis` in place, every axis before it having extent 1, so the values keep their
    // places: new values (fill) are appended at the end, or the last ones dropped. Storage grows
    // geometrically, so growing step by step costs amortized time in the values appended; a failed
    // allocation leaves the tensor unchanged. std::invalid_argument "tensor extent must be positive" or
    // "tensor axis cannot be resized in place"; std::overflow_error "tensor shape overflows size_t".
    void resizeExtent(std::uint64_t axis, std::uint64_t extent, double fill);
    // Makes room for `axis` to grow to `extent` by resizeExtent without moving the values; the shape is
    // unchanged. The same errors as resizeExtent, and std::bad_alloc with the tensor unchanged.
    void reserveExtent(std::uint64_t axis, std::uint64_t extent);

    // std::invalid_argument name + " has an invalid shape" unless the shape equals expected exactly.
    void requireShape(std::span<const std::uint64_t> expected, std::string_view name) const;
    void requireShape(std::initializer_list<std::uint64_t> expected, std::string_view name) const {
        requireShape(std::span(expected.begin(), expected.size()), name);
    }

private:
    std::uint64_t offsetOf(std::span<const std::uint64_t> indices) const;
    // The shape with `axis` at `extent`, for the in-place resizes.
    std::vector<std::uint64_t> shapeWithExtent(std::uint64_t axis, std::uint64_t extent) const;

    std::vector<std::uint64_t> shape_;
    std::vector<double> values_;
    bool fullPrecision_ = false;
};

// The shared shape check, also for weights kept in other layouts.
void requireExactShape(std::span<const std::uint64_t> actual, std::span<const std::uint64_t> expected,
                       std::string_view name);

}  // namespace Trelvik::Core::Quelna
