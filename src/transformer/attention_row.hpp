#pragma once
// One query vector attending over `count` key/value positions: the arithmetic shared by the full pass's
// grouped-query attention and the KV-cache step.
//
// score[u] = check(scale · Σ over c of key_u[c] · query[c]); the running maximum m starts at −∞ and
// takes a score that is greater; Z = Σ exp(score[u] − m) in increasing u; p[u] = check(exp(score[u] − m)
// / Z); output[c] = check(Σ over u of value_u[c] · p[u]), summed unrounded in increasing u.

#include <cstdint>

#include "transformer/value_checks.hpp"

namespace Trelvik::Core::Quelna {

struct AttentionRowInput {
    const double* query = nullptr;   // headDim values
    const double* keys = nullptr;    // key u at keys + u * stride, headDim values
    const double* values = nullptr;  // value u at values + u * stride
    std::uint64_t stride = 0;
    std::uint64_t count = 0;  // visible positions, at least one
    std::uint64_t headDim = 0;
    double scale = 1.0;
};

// Writes count scores and count probabilities and headDim outputs; every buffer is the caller's.
void attendRow(const AttentionRowInput& input, ValueCheck check, bool fullPrecision, double* scores,
               double* probabilities, double* output);

}  // namespace Trelvik::Core::Quelna
