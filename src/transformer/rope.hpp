#pragma once
// Rotary position encoding. A table holds, for `rows` positions from an offset and each of dim/2 pairs,
// the cosine and sine of angle = (offset + r) / base^((2p) / dim), unrounded. applyRope rotates every
// head's vector in adjacent pairs (2p, 2p + 1), not in halves.

#include <cstdint>
#include <vector>

#include "transformer/dense_tensor.hpp"

namespace Trelvik::Core::Quelna {

struct RopeTable {
    std::uint64_t rows = 0;
    std::uint64_t dim = 0;
    std::vector<double> cos;  // rows * dim/2 entries; (r, p) at r * dim/2 + p
    std::vector<double> sin;

    // std::out_of_range "RoPE table index out of bounds" unless row < rows and pair < dim/2.
    double cosAt(std::uint64_t row, std::uint64_t pair) const;
    double sinAt(std::uint64_t row, std::uint64_t pair) const;
};

// std::invalid_argument "RoPE table dimensions must be positive and even" or
// "RoPE base must be finite and positive".
RopeTable buildRopeTable(std::uint64_t rows, std::uint64_t dim, double base, std::uint64_t offset);

// Rotates query [B·T, Hq·hd] ("RoPE query") and key [B·T, Hkv·hd] ("RoPE key") in place, row b·T + t
// at position offset + t: x[2p] = g·c − u·s and x[2p + 1] = u·c + g·s, each checked ("transformer
// operator produced NaN/Inf"). On failure both tensors are left as they were.
void applyRope(DenseTensor& query, DenseTensor& key, std::uint64_t batch, std::uint64_t width,
               std::uint64_t queryHeads, std::uint64_t kvHeads, std::uint64_t headDim, double base,
               std::uint64_t offset, bool fullPrecision);
// The same with a table built beforehand, so the layers of one pass share it: the sequence is
// table.rows long and starts at the table's offset, and headDim is table.dim.
void applyRope(DenseTensor& query, DenseTensor& key, const RopeTable& table, std::uint64_t batch,
               std::uint64_t queryHeads, std::uint64_t kvHeads, bool fullPrecision);

}  // namespace Trelvik::Core::Quelna
