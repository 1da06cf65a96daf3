/*
 * Keeps the shape and the number of stored values in step. Construction, resizing and reserving
 * get their sizes from elementCount, which rejects a bad shape before storage is touched, and both
 * forms of at go through the checks in offsetOf.
 */
#include "transformer/dense_tensor.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

namespace Trelvik::Core::Quelna {
namespace {

std::uint64_t elementCount(const std::vector<std::uint64_t>& shape) {
    // An empty shape skips both loops and keeps this 1, the scalar's single value.
    std::uint64_t count = 1;
    for (const std::uint64_t extent : shape) {
        if (extent == 0) {
            throw std::invalid_argument("tensor extent must be positive");
        }
    }
    // A separate pass, so a zero extent anywhere is reported ahead of an overflow and the division
    // never meets a zero.
    for (const std::uint64_t extent : shape) {
        // Divides because the product itself would wrap: with count and extent both 2^32 the
        // quotient is 2^32 - 1, less than count, so it throws.
        if (std::numeric_limits<std::uint64_t>::max() / extent < count) {
            throw std::overflow_error("tensor shape overflows size_t");
        }
        count *= extent;
    }
    return count;
}

}  // namespace

DenseTensor::DenseTensor(std::vector<std::uint64_t> shape, double fill, bool fullPrecision)
    : shape_(std::move(shape)), fullPrecision_(fullPrecision) {
    values_.assign(elementCount(shape_), fill);
}

std::vector<double> DenseTensor::takeValues() noexcept {
    std::vector<double> values = std::move(values_);
    values_.clear();
    // Without this the tensor would keep extents with no values behind them.
    shape_.clear();
    return values;
}

std::uint64_t DenseTensor::offsetOf(std::span<const std::uint64_t> indices) const {
    if (indices.size() != shape_.size()) {
        throw std::out_of_range("tensor rank mismatch");
    }
    // The empty tensor has rank 0 like a scalar, but no value to reach.
    if (values_.empty()) {
        throw std::out_of_range("tensor index out of bounds");
    }
    std::uint64_t offset = 0;
    for (std::size_t axis = 0; axis < indices.size(); ++axis) {
        if (indices[axis] >= shape_[axis]) {
            throw std::out_of_range("tensor index out of bounds");
        }
        // For shape {2, 3, 4} and indices {1, 2, 3} the offset runs 1, 5, 23, the last of 24
        // values.
        offset = offset * shape_[axis] + indices[axis];
    }
    return offset;
}

double& DenseTensor::at(std::span<const std::uint64_t> indices) {
    return values_[offsetOf(indices)];
}

const double& DenseTensor::at(std::span<const std::uint64_t> indices) const {
    return values_[offsetOf(indices)];
}

std::vector<std::uint64_t> DenseTensor::shapeWithExtent(std::uint64_t axis, std::uint64_t extent) const {
    // Resizing axis 1 of {2, 3} would shift the second row's start from offset 3; with leading
    // extents of 1 there is no such row.
    if (axis >= shape_.size() ||
        std::any_of(shape_.begin(), shape_.begin() + static_cast<std::ptrdiff_t>(axis),
                    [](std::uint64_t leading) { return leading != 1; })) {
        throw std::invalid_argument("tensor axis cannot be resized in place");
    }
    std::vector<std::uint64_t> shape = shape_;
    shape[axis] = extent;
    return shape;
}

void DenseTensor::resizeExtent(std::uint64_t axis, std::uint64_t extent, double fill) {
    std::vector<std::uint64_t> shape = shapeWithExtent(axis, extent);
    // Comes before the shape is replaced, since counting and allocating can throw and the move
    // cannot.
    values_.resize(elementCount(shape), fill);
    shape_ = std::move(shape);
}

void DenseTensor::reserveExtent(std::uint64_t axis, std::uint64_t extent) {
    values_.reserve(elementCount(shapeWithExtent(axis, extent)));
}

void DenseTensor::requireShape(std::span<const std::uint64_t> expected, std::string_view name) const {
    requireExactShape(shape_, expected, name);
}

void requireExactShape(std::span<const std::uint64_t> actual, std::span<const std::uint64_t> expected,
                       std::string_view name) {
    if (!std::ranges::equal(actual, expected)) {
        throw std::invalid_argument(std::string(name) + " has an invalid shape");
    }
}

}  // namespace Trelvik::Core::Quelna
