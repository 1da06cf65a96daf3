#pragma once
// Entry points of the wide paths of the lane math, each defined in a file compiled with its own
// instruction set; call one only where lanePathRuns says its path runs.

#include <cstddef>

namespace Trelvik::Core::Jorv {

void portableExpAvx2(const double* in, double* out, std::size_t n);
void portableLogAvx2(const double* in, double* out, std::size_t n);
void portableExpAvx512(const double* in, double* out, std::size_t n);
void portableLogAvx512(const double* in, double* out, std::size_t n);

}  // namespace Trelvik::Core::Jorv
