/*
 * Turns query and key vectors by angles that grow with each row's position. buildRopeTable works
 * out the cosine and sine of every position and pair; the applyRope overload that takes a width
 * builds such a table and passes it to the other overload, which checks both shapes, rotates
 * copies and moves them over the inputs. Writer and readers share one layout, row * (dim / 2) +
 * pair, so they must change together.
 */
#include "transformer/rope.hpp"

#include <cmath>
#include <stdexcept>
#include <utility>

#include "transformer/value_checks.hpp"

namespace Trelvik::Core::Quelna {
namespace {

// The pair needs its own check because one that is too large can still land inside the array, in
// the next row: with dim 8, (0, 4) would give index 4, the entry of (1, 0).
std::uint64_t entryOf(const RopeTable& table, std::uint64_t row, std::uint64_t pair) {
    if (row >= table.rows || pair >= table.dim / 2) {
        throw std::out_of_range("RoPE table index out of bounds");
    }
    return row * (table.dim / 2) + pair;
}

// A rotated copy of x [rows, heads · headDim], row i at table row i % width.
DenseTensor rotated(const DenseTensor& x, const RopeTable& table, std::uint64_t rows, std::uint64_t width,
                    std::uint64_t heads, std::uint64_t headDim, bool fullPrecision) {
    DenseTensor result = x;
    const std::uint64_t pairs = headDim / 2;
    double* values = result.values().data();
    for (std::uint64_t i = 0; i < rows; ++i) {
        // Sequences lie one after another, so the remainder is the position within a sequence:
        // with width 4, row 6 is position 2 of the second sequence.
        const std::uint64_t t = i % width;
        for (std::uint64_t head = 0; head < heads; ++head) {
            double* v = values + (i * heads + head) * headDim;
            for (std::uint64_t p = 0; p < pairs; ++p) {
                const double c = table.cos[t * pairs + p];
                const double s = table.sin[t * pairs + p];
                // Both old components are read before either is written, since the second result
                // still needs the first. With c = 0 and s = 1, (1, 0) becomes (0, 1).
                const double g = v[2 * p];
                const double u = v[2 * p + 1];
                v[2 * p] = checkedOperatorValue(g * c - u * s, fullPrecision);
                v[2 * p + 1] = checkedOperatorValue(u * c + g * s, fullPrecision);
            }
        }
    }
    return result;
}

}  // namespace

double RopeTable::cosAt(std::uint64_t row, std::uint64_t pair) const {
    return cos[entryOf(*this, row, pair)];
}

double RopeTable::sinAt(std::uint64_t row, std::uint64_t pair) const {
    return sin[entryOf(*this, row, pair)];
}

RopeTable buildRopeTable(std::uint64_t rows, std::uint64_t dim, double base, std::uint64_t offset) {
    if (rows == 0 || dim == 0 || dim % 2 != 0) {
        throw std::invalid_argument("RoPE table dimensions must be positive and even");
    }
    // A negative base raised to a fractional power is NaN, and a base of zero would give a zero
    // denominator from the second pair on.
    if (!std::isfinite(base) || !(base > 0.0)) {
        throw std::invalid_argument("RoPE base must be finite and positive");
    }
    RopeTable table;
    table.rows = rows;
    table.dim = dim;
    const std::uint64_t pairs = dim / 2;
    table.cos.resize(rows * pairs);
    table.sin.resize(rows * pairs);
    for (std::uint64_t p = 0; p < pairs; ++p) {
        // Depends on the pair alone, so it is computed once for all rows. With base 10000 and dim
        // 4 the denominators are 1 and 100, and position 3 gets the angles 3 and 0.03.
        const double denominator = std::pow(base, static_cast<double>(2 * p) / static_cast<double>(dim));
        for (std::uint64_t r = 0; r < rows; ++r) {
            const double angle = static_cast<double>(offset + r) / denominator;
            table.cos[r * pairs + p] = std::cos(angle);
            table.sin[r * pairs + p] = std::sin(angle);
        }
    }
    return table;
}

void applyRope(DenseTensor& query, DenseTensor& key, std::uint64_t batch, std::uint64_t width,
               std::uint64_t queryHeads, std::uint64_t kvHeads, std::uint64_t headDim, double base,
               std::uint64_t offset, bool fullPrecision) {
    applyRope(query, key, buildRopeTable(width, headDim, base, offset), batch, queryHeads, kvHeads, fullPrecision);
}

void applyRope(DenseTensor& query, DenseTensor& key, const RopeTable& table, std::uint64_t batch,
               std::uint64_t queryHeads, std::uint64_t kvHeads, bool fullPrecision) {
    const std::uint64_t width = table.rows;
    const std::uint64_t headDim = table.dim;
    const std::uint64_t rows = batch * width;
    query.requireShape({rows, queryHeads * headDim}, "RoPE query");
    key.requireShape({rows, kvHeads * headDim}, "RoPE key");
    // Both copies must be finished before either input is replaced; otherwise a value check that
    // throws on the key would leave the query already rotated.
    DenseTensor rotatedQuery = rotated(query, table, rows, width, queryHeads, headDim, fullPrecision);
    DenseTensor rotatedKey = rotated(key, table, rows, width, kvHeads, headDim, fullPrecision);
    query = std::move(rotatedQuery);
    key = std::move(rotatedKey);
}

}  // namespace Trelvik::Core::Quelna
